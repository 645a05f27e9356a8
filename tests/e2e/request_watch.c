// Preloaded into the program by the exit tests: counts the calls inside curl_easy_perform, and when
// the process tears its libraries down (exit()'s last step, after the atexit handlers and static
// destructors) while one is still inside, says so on standard error and ends the process with
// status 70. A process that ends by _exit() never gets here.
#define _GNU_SOURCE
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <unistd.h>

static atomic_int inside;

CURLcode curl_easy_perform(CURL* handle) {
  static CURLcode (*real)(CURL*);
  if (!real) real = (CURLcode(*)(CURL*))dlsym(RTLD_NEXT, "curl_easy_perform");
  atomic_fetch_add(&inside, 1);
  const CURLcode code = real(handle);
  atomic_fetch_sub(&inside, 1);
  return code;
}

__attribute__((destructor)) static void check_nothing_inside(void) {
  const int now = atomic_load(&inside);
  if (now == 0) return;
  fprintf(stderr, "request watch: exit() tore the libraries down while %d call(s) were inside curl_easy_perform\n", now);
  fflush(stderr);
  _exit(70);
}
