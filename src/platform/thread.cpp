#include "platform/thread.hpp"

#include <pthread.h>

namespace brivex::platform {

void set_thread_name(std::string_view name) noexcept {
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  ::pthread_setname_np(::pthread_self(), buf);
}

std::string current_thread_name() {
  char buf[16] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return "<unnamed>";
  return buf;
}

}  // namespace brivex::platform
