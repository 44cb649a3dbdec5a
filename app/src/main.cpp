#include "memory.hpp"
#include "shell.hpp"

int main(int argc, char** argv) {
    // Before any thread: what the mail commands count against their budget is then what the
    // process holds.
    dravenor::memory::limit_heap_retention();
    return app_lib::run(argc, argv);
}
