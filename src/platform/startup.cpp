#include "platform/startup.hpp"

#include <pthread.h>

#include <string>

#include "platform/thread.hpp"

namespace brivex::platform {
namespace {

struct OwnThreadJob {
  std::string name;
  const std::function<void()>* job;
};

}  // namespace

bool has_argument(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

int run_on_own_thread(std::size_t stack_bytes, std::string_view name,
                      const std::function<void()>& job) {
  OwnThreadJob data{std::string{name}, &job};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* raw) -> void* {
        auto* own = static_cast<OwnThreadJob*>(raw);
        set_thread_name(own->name);
        (*own->job)();
        return nullptr;
      },
      &data);
  pthread_attr_destroy(&attr);
  if (rc != 0) return rc;
  pthread_join(thread, nullptr);
  return 0;
}

}  // namespace brivex::platform
