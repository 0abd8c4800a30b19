// The codec workers' filter's list, for sandbox_learn.sh: with no argument, each call the list lets
// through, a line each ("name<TAB>why"); with numbers, each number's call name.
#include <seccomp.h>

#include <cstdio>
#include <cstdlib>

#include "rastcore/worker/sandbox.h"

int main(int argc, char** argv) {
  if (argc == 1) {
    for (const auto& call : rastcore::sandbox::workerCalls()) printf("%s\t%s\n", call.name, call.why);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, atoi(argv[i]));
    printf("%s\n", name ? name : argv[i]);
    free(name);
  }
  return 0;
}
