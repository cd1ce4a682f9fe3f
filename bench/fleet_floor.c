/*
 * fleet_floor: the least a fleet run over TCP can cost, to set kelctl's
 * figures beside. For every card of a list it makes the exchanges kelctl's
 * getoid makes (connect, CHAP login, one object read, close), many cards
 * at once on non-blocking sockets in one thread, with no library.
 *
 *   fleet_floor [-n AT_ONCE] [-u USER] [-t SECONDS] HOSTS_FILE
 *
 * HOSTS_FILE holds one IPv4 address a line. The password is
 * $KELCTL_PASSWORD. Each card answered prints "ADDRESS: VALUE" (object 16:2)
 * on standard output, each failed one "ADDRESS: error WHAT" on standard
 * error; the last line on standard error counts both. A card still busy
 * after SECONDS (default 90) fails. Exits 0 when every card answered.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "md5_oneshot.h"

#define MAX_IN 512
#define PORT 5869
#define GROUP 16
#define OBJECT 2

static const unsigned char kOpeningOption[5] = {0x03, 0x05, 0xC2, 0x23, 0x05};

enum step { CONNECTING, CHALLENGE, RESULT, ANSWER };

struct card {
  int fd;
  const char* address;
  enum step step;
  long long deadline_ms;
  unsigned char in[MAX_IN];
  size_t have;
};

static const char* g_user = "admin";
static unsigned char g_secret[16];
static int g_epoll = -1;
static long g_answered, g_failed, g_active;

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void finish(struct card* c, const char* error) {
  if (error) {
    fprintf(stderr, "%s: error %s\n", c->address, error);
    ++g_failed;
  } else {
    ++g_answered;
  }
  close(c->fd);
  c->fd = -1;
  --g_active;
}

/* One short packet goes out whole in one send on a fresh socket. */
static int send_packet(struct card* c, const unsigned char* data, size_t n) {
  return send(c->fd, data, n, MSG_NOSIGNAL) == (ssize_t)n;
}

static int send_response(struct card* c) {
  unsigned char input[1 + 16 + 16], packet[21 + 256];
  size_t user_len = strlen(g_user);
  if (c->have < 5 + 16 || c->in[4] != 16) return 0;
  input[0] = c->in[1];
  memcpy(input + 1, g_secret, 16);
  memcpy(input + 17, c->in + 5, 16);
  packet[0] = 2;
  packet[1] = c->in[1];
  packet[2] = (unsigned char)((21 + user_len) >> 8);
  packet[3] = (unsigned char)((21 + user_len) & 0xFF);
  packet[4] = 16;
  md5(input, sizeof(input), packet + 5);
  memcpy(packet + 21, g_user, user_len);
  return send_packet(c, packet, 21 + user_len);
}

static int send_read(struct card* c) {
  unsigned char m[9] = {0x30, 9, 0, 1, GROUP | 0x80, 0, OBJECT, 0, 0};
  unsigned sum = 0;
  for (int i = 0; i < 8; ++i) sum += m[i];
  m[8] = (unsigned char)(-sum & 0xFF);
  return send_packet(c, m, sizeof(m));
}

/* The length of the packet at the front of the inbox, 0 until it is known. */
static size_t packet_length(const struct card* c) {
  if (c->step == ANSWER) return c->have >= 3 ? (size_t)(c->in[1] | c->in[2] << 8) : 0;
  return c->have >= 4 ? (size_t)(c->in[2] << 8 | c->in[3]) : 0;
}

static void on_packet(struct card* c) {
  switch (c->step) {
    case CHALLENGE:
      if (c->in[0] != 1 || !send_response(c)) return finish(c, "challenge");
      c->step = RESULT;
      break;
    case RESULT:
      if (c->in[0] != 3 || !send_read(c)) return finish(c, "login refused");
      c->step = ANSWER;
      break;
    default:
      if (c->have < 10 || c->in[4] != 0) return finish(c, "answer");
      c->in[c->have - 1] = '\0'; /* the checksum's place ends the text */
      printf("%s: %s\n", c->address, (const char*)c->in + 8);
      return finish(c, NULL);
  }
  c->have = 0;
}

static void on_input(struct card* c) {
  ssize_t n = recv(c->fd, c->in + c->have, MAX_IN - c->have, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) return finish(c, "connection closed");
  c->have += (size_t)n;
  size_t want = packet_length(c);
  if (want > MAX_IN) return finish(c, "packet too long");
  if (want != 0 && c->have >= want) on_packet(c);
}

static void on_event(struct card* c, unsigned events) {
  if (c->step == CONNECTING) {
    int error = 0;
    socklen_t size = sizeof(error);
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return finish(c, strerror(error));
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    epoll_ctl(g_epoll, EPOLL_CTL_MOD, c->fd, &ev);
    if (!send_packet(c, kOpeningOption, sizeof(kOpeningOption))) return finish(c, "send");
    c->step = CHALLENGE;
    return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_input(c);
}

static void start(struct card* c, int seconds) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(PORT);
  c->step = CONNECTING;
  c->have = 0;
  c->deadline_ms = now_ms() + seconds * 1000LL;
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    fprintf(stderr, "%s: error %s\n", c->address, strerror(errno));
    ++g_failed;
    return;
  }
  ++g_active;
  struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
  if (inet_pton(AF_INET, c->address, &a.sin_addr) != 1) return finish(c, "not an address");
  if (connect(c->fd, (struct sockaddr*)&a, sizeof(a)) != 0 && errno != EINPROGRESS) {
    return finish(c, strerror(errno));
  }
  epoll_ctl(g_epoll, EPOLL_CTL_ADD, c->fd, &ev);
}

/* Ends the cards past their deadline; returns how long epoll may sleep. */
static int end_late(struct card* cards, size_t from, size_t to) {
  long long now = now_ms(), wait = -1;
  for (size_t i = from; i < to; ++i) {
    if (cards[i].fd < 0) continue;
    if (now >= cards[i].deadline_ms) {
      finish(&cards[i], "timed out");
      continue;
    }
    long long left = cards[i].deadline_ms - now;
    if (wait < 0 || left < wait) wait = left;
  }
  return (int)wait;
}

static size_t read_hosts(const char* path, struct card** cards) {
  FILE* f = fopen(path, "r");
  char line[256];
  size_t n = 0, room = 0;
  while (f && fgets(line, sizeof(line), f)) {
    line[strcspn(line, " \t\r\n")] = '\0';
    if (line[0] == '\0') continue;
    if (n == room) {
      room = room ? room * 2 : 1024;
      *cards = realloc(*cards, room * sizeof(**cards));
      if (!*cards) exit(1);
    }
    memset(&(*cards)[n], 0, sizeof(**cards));
    (*cards)[n].fd = -1;
    (*cards)[n++].address = strdup(line);
  }
  if (f) fclose(f);
  return n;
}

int main(int argc, char** argv) {
  int at_once = 256, seconds = 90, opt;
  while ((opt = getopt(argc, argv, "n:u:t:")) != -1) {
    if (opt == 'n') at_once = atoi(optarg);
    else if (opt == 'u') g_user = optarg;
    else if (opt == 't') seconds = atoi(optarg);
    else return 2;
  }
  const char* password = getenv("KELCTL_PASSWORD");
  if (optind + 1 != argc || !password || at_once < 1 || seconds < 1 || strlen(g_user) > 255) {
    fprintf(stderr, "usage: KELCTL_PASSWORD=... %s [-n AT_ONCE] [-u USER] [-t S] HOSTS\n",
            argv[0]);
    return 2;
  }
  md5((const unsigned char*)password, strlen(password), g_secret);
  struct card* cards = NULL;
  size_t total = read_hosts(argv[optind], &cards), next = 0, first = 0;
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  g_epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event events[256];
  while ((size_t)(g_answered + g_failed) < total) {
    for (; next < total && g_active < at_once; ++next) start(&cards[next], seconds);
    int n = epoll_wait(g_epoll, events, 256, end_late(cards, first, next));
    for (int i = 0; i < n; ++i) on_event(events[i].data.ptr, events[i].events);
    while (first < next && cards[first].fd < 0) ++first;
  }
  fprintf(stderr, "answered %ld failed %ld\n", g_answered, g_failed);
  return g_failed == 0 ? 0 : 1;
}
