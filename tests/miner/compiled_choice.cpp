// Prints 1 when this process's hash batches run compiled, else 0.
#include "platform/code_memory.h"

#include <cstdio>

int main() {
  const CodeMemory memory;
  std::printf("%d\n", velquor_compiled_in_use(memory.code()));
  return 0;
}
