// How many threads one new connection wakes when several event loops watch
// one listening socket, each its own epoll instance (as the gateway's I/O
// threads do): four threads, 1000 connections made one after another.
//   gcc -O2 -o /tmp/accept_wakeups bench/accept_wakeups.c -lpthread && /tmp/accept_wakeups
// Ways of watching: 0, a copy of the listening descriptor in each loop's
// epoll (edge-triggered); 1, in each loop's epoll a second epoll instance of
// its own holding the listener with EPOLLEXCLUSIVE; 2, each thread waiting on
// an epoll that holds the listener with EPOLLEXCLUSIVE itself (what a loop
// would need to own for it: not possible under the gateway's reactor).
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kThreads = 4, kConnections = 1000 };

static int listener;
static int mode;
static atomic_int returns, accepted, stopping;
static atomic_long switches;

static void* loop(void* unused) {
  (void)unused;
  int outer = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {0};
  if (mode == 2) {
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    epoll_ctl(outer, EPOLL_CTL_ADD, listener, &ev);
  } else {
    int watched = dup(listener);
    if (mode == 1) {
      watched = epoll_create1(EPOLL_CLOEXEC);
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      epoll_ctl(watched, EPOLL_CTL_ADD, listener, &ev);
    }
    ev.events = EPOLLIN | EPOLLET;
    epoll_ctl(outer, EPOLL_CTL_ADD, watched, &ev);
  }
  while (!stopping) {
    struct epoll_event got;
    if (epoll_wait(outer, &got, 1, 100) <= 0) continue;
    returns++;
    for (;;) {
      int c = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      accepted++;
      close(c);
    }
  }
  struct rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  switches += ru.ru_nvcsw;
  return NULL;
}

int main(void) {
  for (mode = 0; mode <= 2; ++mode) {
    returns = accepted = stopping = 0;
    switches = 0;
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t len = sizeof sa;
    if (bind(listener, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, (struct sockaddr*)&sa, &len) != 0) {
      perror("listen");
      return 1;
    }
    pthread_t threads[kThreads];
    for (int i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, loop, NULL);
    usleep(100000);
    for (int i = 0; i < kConnections; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connect(c, (struct sockaddr*)&sa, sizeof sa);
      close(c);
      usleep(200);
    }
    usleep(200000);
    stopping = 1;
    for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
    close(listener);
    printf("way %d: %d connections accepted; per connection %.2f thread wake-ups, %.2f returns from epoll_wait\n",
           mode, (int)accepted, (double)switches / accepted, (double)returns / accepted);
  }
  return 0;
}
