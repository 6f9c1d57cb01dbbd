/* Starts a program and watches the X display, from outside, for its first
 * frame that is entirely the UI's background colour.
 *
 *   probe [--color RRGGBB] [--mark RRGGBB] [--timeout-ms N] -- program args...
 *
 * The program's top-level window is found by _NET_WM_PID. Every 2 ms three
 * full-width rows of the window (the 28 px title bar's middle, the middle,
 * near the bottom) are read back from the root window, i.e. what is on the
 * screen. A frame counts when every pixel of those rows is --color (+-3 per
 * channel). With --mark, the probe also waits for an 8x8 marker of that
 * colour at the window's top-left corner.
 *
 * Prints one JSON line (all times CLOCK_BOOTTIME in ns), then waits for the
 * program to end; the caller measures and then kills it. The program gets
 * SIGKILL if the probe dies. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int64_t boot_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int ignore_x_errors(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0; /* windows come and go while we walk the tree */
}

static Atom net_wm_pid;

static long window_pid(Display *d, Window w) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char *prop = NULL;
  long pid = -1;
  if (XGetWindowProperty(d, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &prop) ==
          Success &&
      prop && n == 1 && format == 32)
    pid = (long)*(unsigned long *)prop;
  if (prop) XFree(prop);
  return pid;
}

/* Depth 3 covers root -> window-manager frame -> client. */
static Window find_window(Display *d, Window w, long pid, int depth) {
  Window root, parent, *kids = NULL;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; i++) {
    if (window_pid(d, kids[i]) == pid) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && a.width > 100) found = kids[i];
    }
    if (!found && depth > 1) found = find_window(d, kids[i], pid, depth - 1);
  }
  if (kids) XFree(kids);
  return found;
}

static int near(unsigned long px, unsigned long rgb) {
  for (int s = 0; s < 24; s += 8) {
    int a = (int)((px >> s) & 0xff), b = (int)((rgb >> s) & 0xff);
    if (abs(a - b) > 3) return 0;
  }
  return 1;
}

static int region_is(Display *d, Window root, int x, int y, int w, int h, unsigned long rgb) {
  XImage *img = XGetImage(d, root, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
  if (!img) return 0;
  int ok = 1, direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
  for (int j = 0; j < h && ok; j++)
    for (int i = 0; i < w && ok; i++) {
      unsigned long px = direct ? ((uint32_t *)(img->data + j * img->bytes_per_line))[i] : XGetPixel(img, i, j);
      if (!near(px & 0xffffff, rgb)) ok = 0;
    }
  XDestroyImage(img);
  return ok;
}

int main(int argc, char **argv) {
  unsigned long color = 0x191919, mark = 0;
  int have_mark = 0;
  long timeout_ms = 30000;
  int i = 1;
  for (; i < argc; i++) {
    if (!strcmp(argv[i], "--color") && i + 1 < argc) color = strtoul(argv[++i], NULL, 16);
    else if (!strcmp(argv[i], "--mark") && i + 1 < argc) mark = strtoul(argv[++i], NULL, 16), have_mark = 1;
    else if (!strcmp(argv[i], "--timeout-ms") && i + 1 < argc) timeout_ms = strtol(argv[++i], NULL, 10);
    else if (!strcmp(argv[i], "--")) { i++; break; }
    else break;
  }
  if (i >= argc) {
    fprintf(stderr, "usage: probe [--color RRGGBB] [--mark RRGGBB] [--timeout-ms N] -- program args...\n");
    return 2;
  }
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "probe: cannot open display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);
  net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);

  int64_t spawn = boot_ns();
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    /* Own process group, so the caller can signal the whole launch. */
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    /* Our stdout carries the result line; the program's goes to stderr. */
    dup2(2, 1);
    execvp(argv[i], argv + i);
    _exit(127);
  }
  setpgid(pid, pid);

  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  unsigned long long start_ticks = 0;
  /* Field 22 is after the parenthesised command name, which may hold spaces. */
  for (int tries = 0; tries < 100 && !start_ticks; tries++) {
    FILE *f = fopen(path, "r");
    char buf[1024];
    size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
    if (f) fclose(f);
    buf[n] = 0;
    char *p = strrchr(buf, ')');
    if (p) {
      int field = 2;
      for (char *t = strtok(p + 1, " "); t; t = strtok(NULL, " "))
        if (++field == 22) {
          start_ticks = strtoull(t, NULL, 10);
          break;
        }
    }
  }

  int64_t deadline = spawn + timeout_ms * 1000000LL, mapped = 0, frame = 0, marked = 0, searched = 0;
  int x = 0, y = 0, w = 0, h = 0, status = 0, ended = 0;
  Window win = 0;
  struct timespec tick = {0, 2000000};
  while (boot_ns() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = 1;
      break;
    }
    if (!win) {
      /* Walk the tree only when windows changed (or every 50 ms, in case),
         so the search costs the display next to nothing. */
      int changed = 0;
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        changed = 1;
      }
      if (changed || boot_ns() - searched > 50000000) {
        searched = boot_ns();
        win = find_window(d, root, pid, 3);
        if (win) mapped = boot_ns();
      }
    }
    if (win) {
      XWindowAttributes a;
      Window child;
      if (XGetWindowAttributes(d, win, &a) && XTranslateCoordinates(d, win, root, 0, 0, &x, &y, &child)) {
        w = a.width;
        h = a.height;
        int rows[3] = {14, h / 2, h - 10};
        if (!frame) {
          int ok = 1;
          for (int r = 0; r < 3 && ok; r++) ok = region_is(d, root, x, y + rows[r], w, 1, color);
          if (ok) frame = boot_ns();
        }
        if (have_mark && !marked && region_is(d, root, x + 2, y + 2, 4, 4, mark)) marked = boot_ns();
      }
      if (frame && (!have_mark || marked)) break;
    }
    nanosleep(&tick, NULL);
  }
  printf("{\"pid\": %d, \"start_ticks\": %llu, \"clk_tck\": %ld, \"spawn_ns\": %lld, \"mapped_ns\": %lld, "
         "\"frame_ns\": %lld, \"mark_ns\": %lld, \"x\": %d, \"y\": %d, \"w\": %d, \"h\": %d, \"ended\": %d}\n",
         (int)pid, start_ticks, sysconf(_SC_CLK_TCK), (long long)spawn, (long long)mapped, (long long)frame,
         (long long)marked, x, y, w, h, ended);
  fflush(stdout);
  XCloseDisplay(d);
  if (!ended) waitpid(pid, &status, 0);
  return 0;
}
