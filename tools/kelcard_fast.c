/*
 * kelcard_fast: a quick stand-in for the KEL card on a pseudo-terminal, for
 * benchmarks. It answers framed SPCMP requests as the simulator (kelsim.py)
 * does for commands and object reads, with none of the simulator's cost, so
 * that a benchmark measures the relay and not the card. kelsim.py remains the
 * reference for the card's behaviour; this one knows only:
 *   type 5 command  -> type 6, status 0, text "OK" (event polls, flags 8,
 *                      are held --hold-ms and answered with a heartbeat;
 *                      a newer poll answers a held one first)
 *   type 3 object   -> type 4, status 0, text "0" (reads and writes alike)
 *   anything else   -> type + 1, status 0x20, no text
 * Every answer carries the request's msgID and flags nibble.
 *
 *   kelcard_fast [--device PATH | --link PATH] [--baud N] [--hold-ms N]
 *
 * Without --device it makes a pseudo-terminal and prints its path as the
 * first line on standard output. --baud N paces the line: each answer
 * leaves only after the request and the answer would both have crossed a
 * line of N baud (10 bits a byte). Ends on SIGTERM or SIGINT.
 * Written from the line protocol alone; it shares no code with the service.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define STX 0x02
#define ETX 0x03
#define ESC 0x1B
#define MAX_MSG 16389
#define HEARTBEAT "EVENT=\"heartbeat\";"

static volatile sig_atomic_t g_stop;
static int g_fd = -1;
static long g_baud;

static void on_signal(int sig) {
  (void)sig;
  g_stop = 1;
}

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void write_all(const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(g_fd, p, n);
    if (w > 0) {
      p += w;
      n -= (size_t)w;
    } else if (w < 0 && errno == EAGAIN) {
      struct pollfd pf = {g_fd, POLLOUT, 0};
      poll(&pf, 1, 100);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return; /* the line is gone: the answer is lost, as on a real line */
    }
  }
}

/* Sleeps for the time `bytes` take on the paced line. */
static void pace(size_t bytes) {
  if (g_baud <= 0) return;
  int64_t ns = (int64_t)bytes * 10 * 1000000000LL / g_baud;
  struct timespec ts = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !g_stop) {
  }
}

/* Frames and sends one answer; `request_bytes` is the framed request's size. */
static void send_answer(const unsigned char* req, unsigned rtype, unsigned status, const char* text,
                        size_t request_bytes) {
  static unsigned char msg[MAX_MSG], out[2 * MAX_MSG + 2];
  size_t tl = text ? strlen(text) + 1 : 0;
  size_t len = 4 + 4 + tl + 1;
  msg[0] = (unsigned char)(rtype << 4 | (req[0] & 0xF));
  msg[1] = (unsigned char)(len & 0xFF);
  msg[2] = (unsigned char)(len >> 8);
  msg[3] = req[3];
  msg[4] = (unsigned char)status;
  msg[5] = msg[6] = msg[7] = 0;
  if (tl) memcpy(msg + 8, text, tl);
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < len; ++i) sum += msg[i];
  msg[len - 1] = (unsigned char)(-sum & 0xFF);
  size_t o = 0;
  out[o++] = STX;
  for (size_t i = 0; i < len; ++i) {
    if (msg[i] == STX || msg[i] == ETX || msg[i] == ESC) out[o++] = ESC;
    out[o++] = msg[i];
  }
  out[o++] = ETX;
  pace(request_bytes + o);
  write_all(out, o);
}

/* The one held event poll (its first 4 bytes are all an answer needs). */
static unsigned char g_held[4];
static int64_t g_held_until = -1;
static int g_hold_ms = -1; /* -1: the poll's own -t seconds */

static void end_hold(void) {
  if (g_held_until < 0) return;
  g_held_until = -1;
  send_answer(g_held, 6, 0, HEARTBEAT, 0);
}

static void on_message(const unsigned char* m, size_t n, size_t framed) {
  if (n < 5) return;
  unsigned type = m[0] >> 4;
  if (type == 5) {
    const char* text = (const char*)m + 4;
    size_t tl = strnlen(text, n - 5);
    if (tl >= 9 && strncmp(text, "getevents", 9) == 0) {
      end_hold();
      const char* t = strstr(text, "-t");
      int seconds = (t && t < text + tl) ? atoi(t + 2) : 30;
      int hold = g_hold_ms >= 0 ? g_hold_ms : seconds * 1000;
      if (hold > 55000) hold = 55000;
      memcpy(g_held, m, 4);
      g_held_until = now_ms() + (hold > 0 ? hold : 0);
      return;
    }
    send_answer(m, 6, 0, "OK", framed);
  } else if (type == 3) {
    send_answer(m, 4, 0, "0", framed);
  } else {
    send_answer(m, (type + 1) & 0xF, 0x20, NULL, framed);
  }
}

static int open_line(const char* device, const char* link_path, int* keep_slave) {
  int fd;
  if (device) {
    fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
  } else {
    fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return -1;
    const char* name = ptsname(fd);
    /* Holding the slave keeps the line up while the service reopens it. */
    *keep_slave = open(name, O_RDWR | O_NOCTTY);
    if (link_path) {
      unlink(link_path);
      if (symlink(name, link_path) != 0) return -1;
    }
    printf("%s\n", name);
    fflush(stdout);
  }
  struct termios tio;
  if (tcgetattr(fd, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
  return fd;
}

int main(int argc, char** argv) {
  const char* device = NULL;
  const char* link_path = NULL;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--device") == 0) device = argv[i + 1];
    else if (strcmp(argv[i], "--link") == 0) link_path = argv[i + 1];
    else if (strcmp(argv[i], "--baud") == 0) g_baud = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--hold-ms") == 0) g_hold_ms = atoi(argv[i + 1]);
    else {
      fprintf(stderr, "usage: %s [--device PATH | --link PATH] [--baud N] [--hold-ms N]\n", argv[0]);
      return 2;
    }
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  int slave = -1;
  g_fd = open_line(device, link_path, &slave);
  if (g_fd < 0) {
    perror("kelcard_fast: line");
    return 1;
  }

  static unsigned char in[65536], msg[MAX_MSG];
  size_t have = 0, framed = 0;
  int collecting = 0, escaped = 0;
  while (!g_stop) {
    int wait = -1;
    if (g_held_until >= 0) {
      int64_t left = g_held_until - now_ms();
      wait = left > 0 ? (int)left : 0;
    }
    struct pollfd pf = {g_fd, POLLIN, 0};
    int r = poll(&pf, 1, wait);
    if (r == 0) {
      end_hold();
      continue;
    }
    if (r < 0) continue;
    ssize_t got = read(g_fd, in, sizeof in);
    if (got <= 0) {
      /* No peer on the line (EIO) yet, or between reopens: look again soon. */
      if (got < 0 && errno != EAGAIN && errno != EINTR) usleep(20000);
      continue;
    }
    for (ssize_t i = 0; i < got; ++i) {
      unsigned char b = in[i];
      if (collecting) ++framed;
      if (escaped) {
        escaped = 0;
        if (collecting && have < MAX_MSG) msg[have++] = b;
      } else if (b == ESC) {
        escaped = 1;
      } else if (!collecting) {
        if (b == STX) collecting = 1, have = 0, framed = 1;
      } else if (b == ETX) {
        collecting = 0;
        on_message(msg, have, framed);
      } else if (have < MAX_MSG) {
        msg[have++] = b;
      }
    }
  }
  if (link_path) unlink(link_path);
  if (slave >= 0) close(slave);
  close(g_fd);
  return 0;
}
