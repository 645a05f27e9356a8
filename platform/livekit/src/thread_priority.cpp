// libwebrtc raises the threads it starts (encoder and pacer queues, the sound encoder, the send
// controller) to SCHED_FIFO wherever the process may: as root, or for a user with an
// RLIMIT_RTPRIO. A screen-sharing encoder at real-time priority leaves the desktop it shares, the
// viewers' browsers included, the kernel's real-time remainder of the cores. The library is linked
// statically, so its calls reach this wrapper instead (`--wrap=pthread_setschedparam`, set with this
// target's link options): a real-time request fails as it does for an unprivileged user (libwebrtc
// ignores the result and the thread stays at normal priority); every other request goes through.

#include <pthread.h>
#include <sched.h>

#include <cerrno>

extern "C" int __real_pthread_setschedparam(pthread_t thread, int policy, const sched_param* param);

extern "C" int __wrap_pthread_setschedparam(pthread_t thread, int policy, const sched_param* param) {
  if (policy == SCHED_FIFO || policy == SCHED_RR) return EPERM;
  return __real_pthread_setschedparam(thread, policy, param);
}
