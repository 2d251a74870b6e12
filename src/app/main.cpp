#include "app/run.hpp"
#include "platform/thread.hpp"

int main(int argc, char** argv) {
  brivex::platform::set_thread_name("main");
  brivex::app::run(argc, argv);
}
