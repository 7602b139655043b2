// paint_probe: starts a window program and reports, as one JSON line, the milliseconds from launch to
// the first paint of its window (its content no longer one flat colour), the CPU time the program and
// its descendants had used by then (user + system: less moved by other load than the wall time), the
// milliseconds until the window last changed within the settling time (its content drawn: for the
// program the overview with its machine card, for a bare window its page), and, after the settling
// time, the proportional set size (PSS) of the program and all its descendants (the web view's helper
// processes; and apart, the program's own process and the web view's web process, where the page
// lives), then ends it with SIGTERM.
//
//   paint_probe <window title> <settle seconds> <program> [args...]
//
// Polls the X server (XGetImage of the window, every 2 ms until the first paint, then every 20 ms);
// needs DISPLAY. Benchmarks only.
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// A window may go away between finding and reading it: X errors are ignored.
static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The first mapped window named `title` below `w`, or 0.
static Window find_window(Display* d, Window w, const char* title) {
  char* name = NULL;
  if (XFetchName(d, w, &name) && name) {
    int match = strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *kids = NULL;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, kids[i], title);
    if (kids) XFree(kids);
  }
  return found;
}

// True when the window's content holds more than one colour.
static int painted(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.width < 2 || a.height < 2) return 0;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  unsigned long first = XGetPixel(img, 0, 0);
  int differs = 0;
  for (int y = 0; y < a.height && !differs; y += 3)
    for (int x = 0; x < a.width && !differs; x += 3) differs = XGetPixel(img, x, y) != first;
  XDestroyImage(img);
  return differs;
}

// A hash of the window's content (FNV-1a over its pixels, the colour bits only), or 0 when it cannot
// be read. The right 16 pixels are left out: the web view's overlay scroll bar fades in and out there
// on its own, after the page is drawn.
static unsigned long long content_hash(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.width < 2 || a.height < 2) return 0;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  const unsigned long mask = img->red_mask | img->green_mask | img->blue_mask;
  unsigned long long h = 1469598103934665603ull;
  for (int y = 0; y < img->height; ++y) {
    if (img->bits_per_pixel == 32) {
      const unsigned int* row = (const unsigned int*)(img->data + (size_t)y * img->bytes_per_line);
      for (int x = 0; x < img->width - 16; ++x) h = (h ^ (row[x] & mask)) * 1099511628211ull;
    } else {
      for (int x = 0; x < img->width - 16; ++x) h = (h ^ (XGetPixel(img, x, y) & mask)) * 1099511628211ull;
    }
  }
  XDestroyImage(img);
  return h ? h : 1;
}

static long pss_kib(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Pss: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

// The PSS of a process whose command name starts with `pss_name` (0 for any other).
static const char* pss_name = "";
static long named_pss_kib(pid_t pid) {
  char path[64], comm[64] = "";
  snprintf(path, sizeof path, "/proc/%d/comm", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
  fclose(f);
  return strncmp(comm, pss_name, strlen(pss_name)) == 0 ? pss_kib(pid) : 0;
}

// The fields of /proc/<pid>/stat after the command name (from the state on), read into `buf`; NULL
// when the process is gone.
static const char* stat_fields(pid_t pid, char* buf, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return NULL;
  size_t n = fread(buf, 1, size - 1, f);
  fclose(f);
  buf[n] = 0;
  char* close = strrchr(buf, ')');
  return close ? close + 2 : NULL;
}

static pid_t parent_of(pid_t pid) {
  char buf[512];
  const char* fields = stat_fields(pid, buf, sizeof buf);
  int ppid = 0;
  if (fields) sscanf(fields, "%*c %d", &ppid);
  return ppid;
}

// User + system CPU time of a process in milliseconds (its own threads, not its children).
static long cpu_ms(pid_t pid) {
  char buf[1024];
  const char* fields = stat_fields(pid, buf, sizeof buf);
  unsigned long user = 0, sys = 0;
  if (!fields || sscanf(fields, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &sys) != 2) return 0;
  return (long)((user + sys) * 1000 / sysconf(_SC_CLK_TCK));
}

// The sum of `measure` over `top` and every process descended from it, and their count.
static long tree_sum(pid_t top, long (*measure)(pid_t), int* count) {
  long total = 0;
  *count = 0;
  DIR* dir = opendir("/proc");
  struct dirent* e;
  while (dir && (e = readdir(dir))) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    for (pid_t p = pid; p > 1; p = parent_of(p)) {
      if (p == top) {
        total += measure(pid);
        ++*count;
        break;
      }
    }
  }
  if (dir) closedir(dir);
  return total;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: paint_probe <title> <settle seconds> <program> [args...]\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "paint_probe: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  const double start = now_ms();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  double paint = -1, window_ms = -1, settled = -1;
  long paint_cpu = -1;
  int processes = 0;
  Window w = 0;
  while (now_ms() - start < 60000) {
    if (waitpid(child, NULL, WNOHANG) == child) break;
    if (!w) {
      w = find_window(d, DefaultRootWindow(d), argv[1]);
      if (w) window_ms = now_ms() - start;
    }
    if (w && painted(d, w)) {
      paint = now_ms() - start;
      paint_cpu = tree_sum(child, cpu_ms, &processes);
      break;
    }
    usleep(2000);
  }
  // Until the settling time ends: the last moment the content changed.
  const double settle_end = now_ms() + atoi(argv[2]) * 1000.0;
  unsigned long long last = 0;
  while (paint >= 0 && now_ms() < settle_end) {
    const unsigned long long h = content_hash(d, w);
    if (h && h != last) {
      last = h;
      settled = now_ms() - start;
    }
    usleep(20000);
  }
  if (paint < 0) sleep((unsigned)atoi(argv[2]));
  const long pss = tree_sum(child, pss_kib, &processes);
  const long pss_own = pss_kib(child);
  int web_processes = 0;
  pss_name = "WebKitWebProces";
  const long pss_web = tree_sum(child, named_pss_kib, &web_processes);
  kill(child, SIGTERM);
  for (int i = 0; i < 500 && waitpid(child, NULL, WNOHANG) != child; ++i) usleep(10000);
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  printf(
      "{\"window_ms\": %.0f, \"first_paint_ms\": %.0f, \"cpu_to_paint_ms\": %ld, \"drawn_ms\": %.0f, "
      "\"pss_kib\": %ld, \"pss_own_kib\": %ld, \"pss_web_kib\": %ld, \"processes\": %d}\n",
      window_ms, paint, paint_cpu, settled, pss, pss_own, pss_web, processes);
  return paint < 0 ? 1 : 0;
}
