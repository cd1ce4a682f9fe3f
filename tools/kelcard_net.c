/*
 * kelcard_net: many KEL cards' network face in one light process, for fleet
 * benchmarks. Where the simulator (kelsim.py --net) costs a Python process
 * per card, this one listens on every address it is given, each on the
 * card's ports 5869 and 5860, and serves them all from one epoll loop.
 * kelsim_net.py remains the reference for the card's behaviour; this one
 * knows only:
 *   - the CHAP login with MD5 (opening option, challenge ending in the name
 *     KELCARD-01, response check, success or failure) and the probe (a host
 *     that hangs up after the challenge);
 *   - one SPCMP message per connection after the login, answered, then the
 *     connection is closed:
 *       type 3 read    -> type 4, status 0, the card's own address (so each
 *                         answer tells which card gave it)
 *       type 3 write   -> type 4, status 0, no text
 *       type 5 command -> type 6, status 0, text "OK"
 *       anything else  -> type + 1, status 0xE5; a bad checksum gets 0xEC,
 *                         an object request too short for its reference 0x0C.
 *
 *   kelcard_net [-u USER] ADDRESS... [-s ADDRESS...]   (IPv4 or IPv6 addresses)
 *
 * Addresses after -s are silent cards: they accept connections and never
 * send the challenge. The login password is $KELCARD_PASSWORD (default
 * admin). Prints "ready" once every address is bound; ends on SIGTERM or
 * SIGINT. Written from the protocol description alone; it shares no code
 * with the library.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "md5_oneshot.h"

#define MAX_IN 4096
#define MAX_OUT 256
#define VALUE_SIZE 16
#define CARD_NAME "KELCARD-01"

static const unsigned char kOpeningOption[5] = {0x03, 0x05, 0xC2, 0x23, 0x05};
static const uint16_t kPorts[2] = {5869, 5860};

static volatile sig_atomic_t g_stop;
static const char* g_user = "admin";
static unsigned char g_secret[16]; /* MD5 of the password: all a login needs */

/* ---- connections ------------------------------------------------------- */

enum state { OPTION, RESPONSE, MESSAGE, DONE, SILENT };

/* A listener or a connection; epoll hands back a pointer to one of these. */
struct peer {
  int fd;
  int listening;
  int silent;
  enum state state;
  unsigned char identifier;
  unsigned char value[VALUE_SIZE];
  char address[INET6_ADDRSTRLEN];
  unsigned char in[MAX_IN];
  size_t have;
  unsigned char out[MAX_OUT];
  size_t out_len, out_sent;
  int close_after_send;
};

static int g_epoll = -1;

static void drop(struct peer* p) {
  close(p->fd); /* also leaves the epoll set */
  free(p);
}

static void watch(struct peer* p, int want_out) {
  struct epoll_event ev = {.events = EPOLLIN | (want_out ? EPOLLOUT : 0), .data.ptr = p};
  epoll_ctl(g_epoll, EPOLL_CTL_MOD, p->fd, &ev);
}

/* Sends what is queued; false when the connection is gone. */
static int flush(struct peer* p) {
  while (p->out_sent < p->out_len) {
    ssize_t n = send(p->fd, p->out + p->out_sent, p->out_len - p->out_sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      watch(p, 1);
      return 1;
    }
    if (n < 0) {
      drop(p);
      return 0;
    }
    p->out_sent += (size_t)n;
  }
  if (p->close_after_send) {
    drop(p);
    return 0;
  }
  watch(p, 0);
  return 1;
}

/* Queues one packet; the host reads each packet with a single read, so it
 * goes out whole in one send whenever the socket allows. */
static int queue(struct peer* p, const unsigned char* data, size_t n, int then_close) {
  if (p->out_len + n > MAX_OUT) n = MAX_OUT - p->out_len;
  memcpy(p->out + p->out_len, data, n);
  p->out_len += n;
  p->close_after_send |= then_close;
  return flush(p);
}

static int send_challenge(struct peer* p) {
  if (p->silent) {
    p->state = SILENT;
    return 1;
  }
  unsigned char packet[5 + VALUE_SIZE + sizeof(CARD_NAME) - 1];
  if (getrandom(&p->identifier, 1, 0) != 1 ||
      getrandom(p->value, VALUE_SIZE, 0) != VALUE_SIZE) {
    drop(p);
    return 0;
  }
  packet[0] = 1;
  packet[1] = p->identifier;
  packet[2] = (unsigned char)(sizeof(packet) >> 8);
  packet[3] = (unsigned char)(sizeof(packet) & 0xFF);
  packet[4] = VALUE_SIZE;
  memcpy(packet + 5, p->value, VALUE_SIZE);
  memcpy(packet + 5 + VALUE_SIZE, CARD_NAME, sizeof(CARD_NAME) - 1);
  p->state = RESPONSE;
  return queue(p, packet, sizeof(packet), 0);
}

static int check_response(struct peer* p, const unsigned char* r, size_t n) {
  unsigned char input[1 + 16 + VALUE_SIZE], expected[16];
  input[0] = p->identifier;
  memcpy(input + 1, g_secret, 16);
  memcpy(input + 17, p->value, VALUE_SIZE);
  md5(input, sizeof(input), expected);
  size_t user_len = strlen(g_user);
  int good = n == 21 + user_len && r[0] == 2 && r[1] == p->identifier && r[4] == 16 &&
             memcmp(r + 5, expected, 16) == 0 && memcmp(r + 21, g_user, user_len) == 0;
  unsigned char result[4] = {good ? 3 : 4, p->identifier, 0, 4};
  p->state = good ? MESSAGE : DONE;
  return queue(p, result, sizeof(result), !good);
}

static int answer(struct peer* p, const unsigned char* m, size_t n) {
  unsigned type = m[0] >> 4, status = 0;
  const char* text = "";
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += m[i];
  if (sum % 256 != 0) {
    status = 0xEC;
  } else if (type == 3 && n < 9) {
    status = 0x0C; /* no room for group, index and object */
  } else if (type == 3) {
    text = (m[4] & 0x80) ? p->address : "";
  } else if (type == 5) {
    text = "OK";
  } else {
    status = 0xE5;
  }
  unsigned char out[MAX_OUT];
  size_t len = 8 + strlen(text) + 1 + 1;
  out[0] = (unsigned char)(((type + 1) & 0xF) << 4 | (m[0] & 0xF));
  out[1] = (unsigned char)(len & 0xFF);
  out[2] = (unsigned char)(len >> 8);
  out[3] = m[3];
  out[4] = (unsigned char)status;
  out[5] = out[6] = out[7] = 0;
  memcpy(out + 8, text, strlen(text) + 1);
  sum = 0;
  for (size_t i = 0; i + 1 < len; ++i) sum += out[i];
  out[len - 1] = (unsigned char)(-sum & 0xFF);
  p->state = DONE;
  return queue(p, out, len, 1);
}

/* Takes one complete packet off the inbox; 0 when more input is needed or
 * the connection has gone. */
static int step(struct peer* p) {
  size_t need;
  switch (p->state) {
    case OPTION:
      if (p->have < sizeof(kOpeningOption)) return 0;
      if (memcmp(p->in, kOpeningOption, sizeof(kOpeningOption)) != 0) {
        drop(p);
        return 0;
      }
      need = sizeof(kOpeningOption);
      break;
    case RESPONSE:
      if (p->have < 4) return 0;
      need = (size_t)p->in[2] << 8 | p->in[3];
      if (need < 4) need = 4;
      break;
    case MESSAGE:
      if (p->have < 3) return 0;
      need = p->in[1] | (size_t)p->in[2] << 8;
      if (need < 5) need = 5;
      break;
    default:
      p->have = 0; /* after the answer, and on a silent card: ignored */
      return 0;
  }
  if (need > MAX_IN) {
    drop(p);
    return 0;
  }
  if (p->have < need) return 0;
  unsigned char packet[MAX_IN];
  memcpy(packet, p->in, need);
  p->have -= need;
  memmove(p->in, p->in + need, p->have);
  switch (p->state) {
    case OPTION: return send_challenge(p);
    case RESPONSE: return check_response(p, packet, need);
    default: return answer(p, packet, need);
  }
}

static void on_input(struct peer* p) {
  ssize_t n = recv(p->fd, p->in + p->have, MAX_IN - p->have, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    drop(p);
    return;
  }
  p->have += (size_t)n;
  while (step(p)) {
  }
}

static void on_accept(struct peer* listener) {
  for (;;) {
    int fd = accept4(listener->fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return; /* EAGAIN, or a connection that went away: next event */
    struct peer* p = calloc(1, sizeof(*p));
    if (!p) {
      close(fd);
      continue;
    }
    p->fd = fd;
    p->silent = listener->silent;
    memcpy(p->address, listener->address, sizeof(p->address));
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = p};
    if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) drop(p);
  }
}

/* address and port as an IPv4 or IPv6 socket address; its size, 0 for neither. */
static socklen_t socket_address(const char* address, uint16_t port, struct sockaddr_storage* out) {
  memset(out, 0, sizeof(*out));
  struct sockaddr_in6* v6 = (struct sockaddr_in6*)out;
  if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(*v6);
  }
  struct sockaddr_in* v4 = (struct sockaddr_in*)out;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  return inet_pton(AF_INET, address, &v4->sin_addr) == 1 ? sizeof(*v4) : 0;
}

static int listen_on(const char* address, uint16_t port, int silent) {
  struct sockaddr_storage a;
  socklen_t size = socket_address(address, port, &a);
  if (size == 0) {
    fprintf(stderr, "kelcard_net: not an IP address: %s\n", address);
    return -1;
  }
  struct peer* p = calloc(1, sizeof(*p));
  int one = 1;
  int fd = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (!p || fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      bind(fd, (struct sockaddr*)&a, size) != 0 || listen(fd, 64) != 0) {
    fprintf(stderr, "kelcard_net: %s port %u: %s\n", address, port, strerror(errno));
    return -1;
  }
  p->fd = fd;
  p->listening = 1;
  p->silent = silent;
  snprintf(p->address, sizeof(p->address), "%s", address);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = p};
  return epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev);
}

static void on_signal(int sig) {
  (void)sig;
  g_stop = 1;
}

int main(int argc, char** argv) {
  const char* password = getenv("KELCARD_PASSWORD");
  if (!password) password = "admin";
  md5((const unsigned char*)password, strlen(password), g_secret);

  /* Two listeners per card and a connection per card in flight. */
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  g_epoll = epoll_create1(EPOLL_CLOEXEC);
  int silent = 0, cards = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-u") == 0 && i + 1 < argc) {
      g_user = argv[++i];
    } else if (strcmp(argv[i], "-s") == 0) {
      silent = 1;
    } else {
      for (int k = 0; k < 2; ++k) {
        if (listen_on(argv[i], kPorts[k], silent) != 0) return 1;
      }
      ++cards;
    }
  }
  if (cards == 0) {
    fprintf(stderr, "usage: %s [-u USER] ADDRESS... [-s ADDRESS...]\n", argv[0]);
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  printf("ready\n");
  fflush(stdout);

  struct epoll_event events[256];
  while (!g_stop) {
    int n = epoll_wait(g_epoll, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      struct peer* p = events[i].data.ptr;
      if (p->listening) {
        on_accept(p);
      } else if ((events[i].events & EPOLLOUT) && !flush(p)) {
        continue;
      } else if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        on_input(p);
      }
    }
  }
  return 0;
}
