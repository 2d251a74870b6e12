// The process's life: builds the application, runs its event loop, ends with its code.
#pragma once

namespace brivex::app {

[[noreturn]] void run(int argc, char** argv);

}  // namespace brivex::app
