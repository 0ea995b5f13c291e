#include "clipboard/x11_selection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// Xlib's own Status macro would hide vup::Status.
#undef Status
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "text/text.hpp"

namespace vup::clipboard::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// The Xlib and XFixes functions vup uses, resolved once with dlsym.
struct Lib {
  bool ok = false;
  Display* (*OpenDisplay)(const char*);
  int (*CloseDisplay)(Display*);
  Window (*RootOf)(Display*);
  Window (*CreateSimpleWindow)(Display*, Window, int, int, unsigned, unsigned, unsigned, unsigned long,
                               unsigned long);
  Atom (*InternAtom)(Display*, const char*, Bool);
  int (*SetSelectionOwner)(Display*, Atom, Window, Time);
  Window (*GetSelectionOwner)(Display*, Atom);
  int (*ConvertSelection)(Display*, Atom, Atom, Atom, Window, Time);
  int (*NextEvent)(Display*, XEvent*);
  int (*Pending)(Display*);
  int (*SendEvent)(Display*, Window, Bool, long, XEvent*);
  int (*ChangeProperty)(Display*, Window, Atom, Atom, int, int, const unsigned char*, int);
  int (*GetWindowProperty)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*,
                           unsigned long*, unsigned char**);
  int (*DeleteProperty)(Display*, Window, Atom);
  int (*Free)(void*);
  int (*Flush)(Display*);
  int (*Sync)(Display*, Bool);
  int (*ConnNumber)(Display*);
  int (*SelectInput)(Display*, Window, long);
  long (*MaxRequestSize)(Display*);
  XErrorHandler (*SetErrorHandler)(XErrorHandler);
  XIOErrorHandler (*SetIOErrorHandler)(XIOErrorHandler);
  void (*SetIOErrorExitHandler)(Display*, XIOErrorExitHandler, void*);  // may be missing
  // XFixes (all null when libXfixes is missing)
  Bool (*FixesQueryExtension)(Display*, int*, int*) = nullptr;
  void (*FixesSelectSelectionInput)(Display*, Window, Atom, unsigned long) = nullptr;
};

Lib lib;
std::once_flag libOnce;
std::string libError;

int ignoreXError(Display*, XErrorEvent*) { return 0; }
int quietIOError(Display*) { return 0; }

template <class F>
bool sym(void* h, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(h, name));
  return out != nullptr;
}

void loadLib() {
  void* h = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!h) h = dlopen("libX11.so", RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    libError = "libX11 could not be loaded";
    return;
  }
  bool ok =
      sym(h, "XOpenDisplay", lib.OpenDisplay) && sym(h, "XCloseDisplay", lib.CloseDisplay) &&
      sym(h, "XDefaultRootWindow", lib.RootOf) && sym(h, "XCreateSimpleWindow", lib.CreateSimpleWindow) &&
      sym(h, "XInternAtom", lib.InternAtom) && sym(h, "XSetSelectionOwner", lib.SetSelectionOwner) &&
      sym(h, "XGetSelectionOwner", lib.GetSelectionOwner) &&
      sym(h, "XConvertSelection", lib.ConvertSelection) && sym(h, "XNextEvent", lib.NextEvent) &&
      sym(h, "XPending", lib.Pending) && sym(h, "XSendEvent", lib.SendEvent) &&
      sym(h, "XChangeProperty", lib.ChangeProperty) && sym(h, "XGetWindowProperty", lib.GetWindowProperty) &&
      sym(h, "XDeleteProperty", lib.DeleteProperty) && sym(h, "XFree", lib.Free) &&
      sym(h, "XFlush", lib.Flush) && sym(h, "XSync", lib.Sync) &&
      sym(h, "XConnectionNumber", lib.ConnNumber) && sym(h, "XSelectInput", lib.SelectInput) &&
      sym(h, "XMaxRequestSize", lib.MaxRequestSize) && sym(h, "XSetErrorHandler", lib.SetErrorHandler) &&
      sym(h, "XSetIOErrorHandler", lib.SetIOErrorHandler);
  if (!ok) {
    libError = "libX11 lacks a function vup needs";
    return;
  }
  sym(h, "XSetIOErrorExitHandler", lib.SetIOErrorExitHandler);
  void* f = dlopen("libXfixes.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!f) f = dlopen("libXfixes.so", RTLD_NOW | RTLD_LOCAL);
  if (f && !(sym(f, "XFixesQueryExtension", lib.FixesQueryExtension) &&
             sym(f, "XFixesSelectSelectionInput", lib.FixesSelectSelectionInput))) {
    lib.FixesQueryExtension = nullptr;
    lib.FixesSelectSelectionInput = nullptr;
  }
  // A vanished requestor window must not end the process (Xlib's default
  // handlers exit).
  lib.SetErrorHandler(ignoreXError);
  lib.SetIOErrorHandler(quietIOError);
  lib.ok = true;
}

bool ensureLib() {
  std::call_once(libOnce, loadLib);
  return lib.ok;
}

// Opening and closing a display touch state libX11 and its helpers share
// across connections without a lock of their own: libXau's name of the
// authority file lives in a static buffer, and the close hooks of extensions
// such as XFixes walk a process-wide list. Each thread has its own
// connection, so only these two calls need to be taken one at a time.
std::mutex displayMu;

Display* openDisplay() {
  std::lock_guard lock(displayMu);
  return lib.OpenDisplay(nullptr);
}

void closeDisplay(Display* d) {
  std::lock_guard lock(displayMu);
  lib.CloseDisplay(d);
}

// A lost connection marks its Conn dead instead of ending the process.
void ioErrorExit(Display*, void* data) { *static_cast<bool*>(data) = true; }

// One display connection with an unmapped 1x1 window and the atoms vup uses.
struct Conn {
  Display* d = nullptr;
  Window w = 0;
  Atom clipboard = 0, utf8 = 0, targets = 0, incr = 0, prop = 0, hint = 0, atomType = XA_ATOM;
  bool dead = false;
  int abandoned = 0;
  // When readable, waits for the server end at once (a watch being stopped).
  int wake = -1;

  // After an INCR transfer is given up, its owner may still wait for the
  // property to be deleted: later transfers use a property of another name,
  // so nothing the old owner sends can mix into them, and the old property
  // (one chunk at most) is never deleted, so it sends nothing more.
  void abandonProperty() {
    prop = lib.InternAtom(d, ("VUP_SELECTION_" + std::to_string(++abandoned)).c_str(), False);
  }

  bool Open() {
    if (!ensureLib()) return false;
    d = openDisplay();
    if (!d) return false;
    if (lib.SetIOErrorExitHandler) lib.SetIOErrorExitHandler(d, ioErrorExit, &dead);
    w = lib.CreateSimpleWindow(d, lib.RootOf(d), 0, 0, 1, 1, 0, 0, 0);
    lib.SelectInput(d, w, PropertyChangeMask);
    clipboard = lib.InternAtom(d, "CLIPBOARD", False);
    utf8 = lib.InternAtom(d, "UTF8_STRING", False);
    targets = lib.InternAtom(d, "TARGETS", False);
    incr = lib.InternAtom(d, "INCR", False);
    prop = lib.InternAtom(d, "VUP_SELECTION", False);
    hint = lib.InternAtom(d, kPasswordHintTarget, False);
    return true;
  }
  ~Conn() {
    if (d && !dead) closeDisplay(d);
  }
};

// Handles every queued event with `on` (true: done) and waits for more until
// `deadline`. False on time-out, a lost connection or a readable `c.wake`.
bool waitEvent(Conn& c, Clock::time_point deadline, const std::function<bool(XEvent&)>& on) {
  while (!c.dead) {
    while (lib.Pending(c.d) > 0 && !c.dead) {
      XEvent ev;
      lib.NextEvent(c.d, &ev);
      if (on(ev)) return true;
    }
    if (c.dead) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pf[2] = {{lib.ConnNumber(c.d), POLLIN, 0}, {c.wake, POLLIN, 0}};
    int r = ::poll(pf, c.wake >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && c.wake >= 0 && (pf[1].revents & POLLIN)) return false;
    if (r > 0 && (pf[0].revents & (POLLHUP | POLLERR))) {
      lib.Pending(c.d);  // lets Xlib notice the loss
    }
  }
  return false;
}

// Reads and deletes the whole property `prop` of our window. With a `limit`
// above 0, a property of more bytes is left unread and *tooLong set; it is
// deleted unless it is an INCR chunk (`inTransfer`), whose deletion would
// ask the owner for the next one.
std::optional<std::string> takeProperty(Conn& c, Atom* type, size_t limit = 0, bool* tooLong = nullptr,
                                        bool inTransfer = false) {
  std::string out;
  long offset = 0;
  if (limit > 0) {
    Atom t = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (lib.GetWindowProperty(c.d, c.w, c.prop, 0, 0, False, AnyPropertyType, &t, &format, &n, &after,
                              &data) != Success) {
      return std::nullopt;
    }
    if (data) lib.Free(data);
    if (after > limit) {
      if (!inTransfer) {
        lib.DeleteProperty(c.d, c.w, c.prop);
        lib.Flush(c.d);
      }
      if (tooLong) *tooLong = true;
      return std::nullopt;
    }
  }
  while (true) {
    Atom t = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (lib.GetWindowProperty(c.d, c.w, c.prop, offset, 1 << 24, False, AnyPropertyType, &t, &format, &n,
                              &after, &data) != Success) {
      return std::nullopt;
    }
    *type = t;
    size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    if (data) {
      if (format == 32) {  // Xlib hands 32-bit items as longs; keep 4 bytes each
        const long* v = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < n; ++i) {
          uint32_t x = static_cast<uint32_t>(v[i]);
          out.append(reinterpret_cast<const char*>(&x), 4);
        }
      } else {
        out.append(reinterpret_cast<const char*>(data), n * unit);
      }
      lib.Free(data);
    }
    if (after == 0 || n == 0) break;
    offset += static_cast<long>(n * (format == 8 ? 1 : format == 16 ? 2 : 4) / 4);
  }
  lib.DeleteProperty(c.d, c.w, c.prop);
  lib.Flush(c.d);
  return out;
}

// Asks the owner to convert CLIPBOARD to `target` into our property and
// returns the bytes (INCR transfers assembled) and their type. With a
// `limit` above 0, the reading stops as soon as the bytes would pass it
// (*tooLong is set): an INCR transfer is abandoned by no longer deleting
// the property, so the owner sends nothing more, and no more than `limit`
// bytes are ever held.
std::optional<std::string> convert(Conn& c, Atom target, Atom* type, std::chrono::milliseconds timeout,
                                   const std::function<void(XEvent&)>& other, size_t limit = 0,
                                   bool* tooLong = nullptr) {
  lib.DeleteProperty(c.d, c.w, c.prop);
  lib.ConvertSelection(c.d, c.clipboard, target, c.prop, c.w, CurrentTime);
  lib.Flush(c.d);
  bool refused = false;
  bool got = waitEvent(c, Clock::now() + timeout, [&](XEvent& ev) {
    if (ev.type == SelectionNotify && ev.xselection.requestor == c.w &&
        ev.xselection.selection == c.clipboard) {
      refused = ev.xselection.property == None;
      return true;
    }
    other(ev);
    return false;
  });
  if (!got || refused) return std::nullopt;
  auto first = takeProperty(c, type, limit, tooLong);  // deleting it starts an INCR transfer
  if (!first || *type != c.incr) return first;
  std::string all;
  if (limit > 0) {
    // The owner's size announcement is a lower bound of what it will send.
    if (first->size() >= 4) {
      uint32_t announced;
      std::memcpy(&announced, first->data(), 4);
      if (announced > limit) {
        c.abandonProperty();
        if (tooLong) *tooLong = true;
        return std::nullopt;
      }
    }
    all.reserve(limit);
  }
  while (true) {
    bool chunk = waitEvent(c, Clock::now() + timeout, [&](XEvent& ev) {
      if (ev.type == PropertyNotify && ev.xproperty.window == c.w && ev.xproperty.atom == c.prop &&
          ev.xproperty.state == PropertyNewValue)
        return true;
      other(ev);
      return false;
    });
    if (!chunk) return std::nullopt;
    Atom t = 0;
    const size_t room = limit > 0 ? limit - all.size() : 0;
    bool chunkTooLong = false;
    // With the limit reached, only the closing empty chunk may still come.
    auto part =
        limit > 0 ? takeProperty(c, &t, std::max<size_t>(room, 1), &chunkTooLong, true) : takeProperty(c, &t);
    if (chunkTooLong || (limit > 0 && room == 0 && part && !part->empty())) {
      c.abandonProperty();
      if (tooLong) *tooLong = true;
      return std::nullopt;
    }
    if (!part) return std::nullopt;
    if (part->empty()) break;
    all += *part;
  }
  *type = c.utf8;
  return all;
}

Reading readOn(
    Conn& c, bool checkHint, std::chrono::milliseconds timeout, size_t maxText = 0,
    const std::function<void(XEvent&)>& other = [](XEvent&) {}) {
  Reading r;
  if (lib.GetSelectionOwner(c.d, c.clipboard) == None) return r;
  Atom type = 0;
  if (checkHint) {
    // A list of atoms: far less than this, whatever an owner claims.
    constexpr size_t kMaxTargetsBytes = 64 * 1024;
    bool targetsTooLong = false;
    auto t = convert(c, c.targets, &type, timeout, other, kMaxTargetsBytes, &targetsTooLong);
    // A list that cannot be read whole (too long, no answer, not a list of
    // atoms) may hide the hint: it counts as carrying it.
    if (!t || targetsTooLong || type != c.atomType) {
      r.sensitive = true;
      return r;
    }
    for (size_t i = 0; i + 4 <= t->size(); i += 4) {
      uint32_t a;
      std::memcpy(&a, t->data() + i, 4);
      if (a == c.hint) {
        r.sensitive = true;
        return r;
      }
    }
  }
  auto text = convert(c, c.utf8, &type, timeout, other, maxText, &r.tooLong);
  if (text && type == c.utf8 && !text->empty()) r.text = std::move(*text);
  return r;
}

// ---- serving a written text (in the detached child)

struct Transfer {
  Window requestor;
  Atom property;
  size_t offset;
  Clock::time_point deadline;  // given up when the requestor has not taken a chunk by then
};

// How long a requestor may leave an INCR chunk untaken before the transfer
// is given up.
constexpr std::chrono::milliseconds kTransferTimeout{5000};

void reply(Conn& c, const XSelectionRequestEvent& req, Atom property) {
  XEvent ev{};
  ev.xselection.type = SelectionNotify;
  ev.xselection.display = req.display;
  ev.xselection.requestor = req.requestor;
  ev.xselection.selection = req.selection;
  ev.xselection.target = req.target;
  ev.xselection.property = property;
  ev.xselection.time = req.time;
  lib.SendEvent(c.d, req.requestor, False, 0, &ev);
}

[[noreturn]] void serve(Conn& c, const std::string& text) {
  const size_t maxBytes = static_cast<size_t>(lib.MaxRequestSize(c.d)) * 4;
  const size_t chunk = maxBytes > 8192 ? maxBytes / 4 : 4096;
  const size_t incrAbove = maxBytes > 1024 ? maxBytes - 1024 : 0;
  std::vector<Transfer> transfers;
  bool lost = false;  // another client owns CLIPBOARD now
  auto drop = [&](size_t i) {
    lib.SelectInput(c.d, transfers[i].requestor, NoEventMask);
    transfers.erase(transfers.begin() + static_cast<long>(i));
    lib.Flush(c.d);
  };
  while (true) {
    if (c.dead) _exit(0);
    // Transfers whose requestor stopped taking chunks are given up; once
    // the selection is lost and nothing is owed any more, the text is
    // served no longer.
    const auto now = Clock::now();
    for (size_t i = transfers.size(); i-- > 0;) {
      if (transfers[i].deadline <= now) drop(i);
    }
    if (lost && transfers.empty()) _exit(0);
    if (lib.Pending(c.d) == 0) {
      int timeout = -1;
      for (const Transfer& t : transfers) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - now).count() + 1;
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
      pollfd pf{lib.ConnNumber(c.d), POLLIN, 0};
      const int r = ::poll(&pf, 1, timeout);
      if (r < 0 && errno != EINTR) _exit(0);
      if (r > 0 && (pf.revents & (POLLHUP | POLLERR))) lib.Pending(c.d);  // lets Xlib notice the loss
      if (r <= 0 || lib.Pending(c.d) == 0) continue;
    }
    XEvent ev;
    lib.NextEvent(c.d, &ev);
    if (c.dead) _exit(0);
    if (ev.type == SelectionClear && ev.xselectionclear.selection == c.clipboard) {
      lost = true;  // the transfers under way are finished (or time out) first
      continue;
    }
    if (ev.type == SelectionRequest) {
      XSelectionRequestEvent req = ev.xselectionrequest;
      Atom property = req.property == None ? req.target : req.property;  // obsolete requestors
      if (req.selection != c.clipboard || lost) {
        reply(c, req, None);
      } else if (req.target == c.targets) {
        long atoms[2] = {static_cast<long>(c.targets), static_cast<long>(c.utf8)};
        lib.ChangeProperty(c.d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(atoms), 2);
        reply(c, req, property);
      } else if (req.target == c.utf8 && text.size() > incrAbove) {
        long size = static_cast<long>(text.size());
        lib.SelectInput(c.d, req.requestor, PropertyChangeMask);
        lib.ChangeProperty(c.d, req.requestor, property, c.incr, 32, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(&size), 1);
        transfers.push_back({req.requestor, property, 0, Clock::now() + kTransferTimeout});
        reply(c, req, property);
      } else if (req.target == c.utf8) {
        lib.ChangeProperty(c.d, req.requestor, property, c.utf8, 8, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<int>(text.size()));
        reply(c, req, property);
      } else {
        reply(c, req, None);
      }
      lib.Flush(c.d);
      continue;
    }
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      for (size_t i = 0; i < transfers.size(); ++i) {
        Transfer& t = transfers[i];
        if (t.requestor != ev.xproperty.window || t.property != ev.xproperty.atom) continue;
        size_t n = std::min(chunk, text.size() - t.offset);
        lib.ChangeProperty(c.d, t.requestor, t.property, c.utf8, 8, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(text.data() + t.offset),
                           static_cast<int>(n));
        t.offset += n;
        t.deadline = Clock::now() + kTransferTimeout;
        if (n == 0) {
          drop(i);  // the empty chunk that ends the transfer has gone out
        } else {
          lib.Flush(c.d);
        }
        break;
      }
      if (transfers.empty() && lib.GetSelectionOwner(c.d, c.clipboard) != c.w) _exit(0);
    }
  }
}

void ioErrorExitChild(Display*, void*) { _exit(0); }

enum class Probe { kOpened, kFailed, kNoAnswer };

// Opens and closes the display that DISPLAY names, in a child process, so
// a server that accepts the connection but never answers it (a stopped
// one: Xlib would wait for it for ever) costs this process `timeout` at
// most; the child is then killed and reaped.
Probe probeDisplay(std::chrono::milliseconds timeout) {
  int st[2];
  if (::pipe2(st, O_CLOEXEC) != 0) return Probe::kFailed;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(st[0]);
    ::close(st[1]);
    return Probe::kFailed;
  }
  if (child == 0) {
    ::close(st[0]);
    // It ends with the process that waits for it, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);
    // The child is alone in its process: the lock of the parent's threads
    // is no concern of it.
    Display* d = lib.OpenDisplay(nullptr);
    const char opened = d != nullptr ? 1 : 0;
    while (::write(st[1], &opened, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  ::close(st[1]);
  const auto deadline = Clock::now() + timeout;
  char opened = 0;
  ssize_t n = -1;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pf{st[0], POLLIN, 0};
    const int r = left > 0 ? ::poll(&pf, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      while ((n = ::read(st[0], &opened, 1)) < 0 && errno == EINTR) {
      }
    }
    break;
  }
  ::close(st[0]);
  if (n < 0) ::kill(child, SIGKILL);  // no answer in time
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n < 0) return Probe::kNoAnswer;
  return n == 1 && opened == 1 ? Probe::kOpened : Probe::kFailed;
}

}  // namespace

std::string InitErrorText(const std::string& cause) {
  return cause +
         ": Failed to initialize the X11 display, and the clipboard package\n"
         "will not work properly. Install the following dependency may help:\n\n"
         "\tapt install -y libx11-dev\n\n"
         "If the clipboard package is in an environment without a frame buffer,\n"
         "such as a cloud server, it may also be necessary to install xvfb:\n\n"
         "\tapt install -y xvfb\n\n"
         "and initialize a virtual frame buffer:\n\n"
         "\tXvfb :99 -screen 0 1024x768x24 > /dev/null 2>&1 &\n"
         "\texport DISPLAY=:99.0\n\n"
         "Then this package should be ready to use.\n";
}

Status Init() {
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    // A display connection that the server dropped must not end vup: libX11
    // writes to its socket, and with SIGPIPE ignored the write fails and the
    // lost connection comes back through the I/O error handling instead.
    ::signal(SIGPIPE, SIG_IGN);
    if (!ensureLib()) {
      failure =
          Error::Laid(InitErrorText("clipboard unavailable") + libError +
                      ": install the Debian package libx11-6 (and libxfixes3, for change notifications)");
      return;
    }
    switch (probeDisplay(kAnswerTimeout)) {
      case Probe::kOpened:
        return;
      case Probe::kNoAnswer: {
        const char* name = std::getenv("DISPLAY");
        failure = Error("clipboard unavailable: the X display " + text::Quote(name ? name : "") +
                        " does not answer (waited " + std::to_string(kAnswerTimeout.count() / 1000) + " s)");
        return;
      }
      case Probe::kFailed:
        failure = Error::Laid(InitErrorText("clipboard unavailable"));
        return;
    }
  });
  if (failure) return Fail(*failure);
  return {};
}

Reading ReadText(bool checkHint, std::chrono::milliseconds timeout, size_t maxText) {
  Conn c;
  if (!c.Open()) return {};
  return readOn(c, checkHint, timeout, maxText);
}

Status WriteText(const std::string& text) {
  if (!ensureLib()) return Fail("write failed: " + libError);
  int st[2];
  if (::pipe2(st, O_CLOEXEC) != 0) return Fail(ErrnoError("write failed: pipe", errno));
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(st[0]);
    ::close(st[1]);
    return Fail(ErrnoError("write failed: fork", e));
  }
  if (mid == 0) {
    // The middle process only detaches the server and ends, so the server
    // belongs to no one but init and this process's waitpid returns at once.
    ::close(st[0]);
    ::setsid();
    if (::fork() != 0) _exit(0);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    int keep = st[1];
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep) - 1, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0u, 0u);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    // A server that stops answering before this process owns the clipboard
    // ends it (SIGALRM): WriteText's caller then reports the failure and no
    // process is left waiting for the server.
    ::signal(SIGALRM, SIG_DFL);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    ::alarm(static_cast<unsigned>(kAnswerTimeout.count() / 1000));
    signed char status = 1;
    Conn c;
    if (!c.Open()) {
      status = -1;
    } else {
      if (lib.SetIOErrorExitHandler) lib.SetIOErrorExitHandler(c.d, ioErrorExitChild, nullptr);
      if (c.utf8 == None)
        status = -2;
      else {
        lib.SetSelectionOwner(c.d, c.clipboard, c.w, CurrentTime);
        if (lib.GetSelectionOwner(c.d, c.clipboard) != c.w) status = -3;
      }
    }
    ::alarm(0);
    while (::write(keep, &status, 1) < 0 && errno == EINTR) {
    }
    ::close(keep);
    if (status != 1) _exit(1);
    serve(c, text);
  }
  ::close(st[1]);
  int ws;
  while (::waitpid(mid, &ws, 0) < 0 && errno == EINTR) {
  }
  signed char status = 0;
  pollfd pf{st[0], POLLIN, 0};
  ssize_t n = -1;
  if (::poll(&pf, 1, 10000) > 0) {
    while ((n = ::read(st[0], &status, 1)) < 0 && errno == EINTR) {
    }
  }
  ::close(st[0]);
  if (n == 0) {
    return Fail(
        "write failed: the serving process ended before it owned CLIPBOARD (the X server did not "
        "answer within " +
        std::to_string(kAnswerTimeout.count() / 1000) + " s)");
  }
  if (n != 1) return Fail("write failed: the serving process did not report");
  switch (status) {
    case 1:
      return {};
    case -1:
      return Fail("write failed with status: -1 (cannot open the X display)");
    case -2:
      return Fail("write failed with status: -2 (the UTF8_STRING atom does not exist)");
    case -3:
      return Fail("write failed with status: -3 (ownership of CLIPBOARD was refused)");
    default:
      return Fail("write failed with status: " + std::to_string(status));
  }
}

void WatchText(const core::Context& ctx, WatchMode mode, const WatchOptions& options,
               core::Stream<std::string>& out) {
  {
    Conn c;
    if (!c.Open()) return;
    int fixesEvent = 0, fixesError = 0;
    const bool events = mode == WatchMode::kAuto && lib.FixesQueryExtension &&
                        lib.FixesQueryExtension(c.d, &fixesEvent, &fixesError);
    if (events) {
      lib.FixesSelectSelectionInput(c.d, c.w, c.clipboard,
                                    XFixesSetSelectionOwnerNotifyMask |
                                        XFixesSelectionWindowDestroyNotifyMask |
                                        XFixesSelectionClientCloseNotifyMask);
      lib.Flush(c.d);
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c.wake = wake;
    {
      std::stop_callback onCancel(ctx.Token(), [wake] {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
      });
      bool changed = false;
      // For reportEmptied: the owner's text is the one last handed over (or
      // equal to it), and that owner has gone with it.
      bool heldReported = false;
      bool gone = false;
      auto other = [&](XEvent& ev) {
        if (events && ev.type == fixesEvent + XFixesSelectionNotify) {
          auto& fe = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
          // A change of owner brings a new text; an owner that went away does not.
          if (fe.subtype == XFixesSetSelectionOwnerNotify && fe.owner != None) changed = true;
          // Given to no one: cleared on purpose.
          if (fe.subtype == XFixesSetSelectionOwnerNotify && fe.owner == None) heldReported = false;
          if (fe.subtype == XFixesSelectionWindowDestroyNotify ||
              fe.subtype == XFixesSelectionClientCloseNotify)
            gone = true;
        }
      };
      // Each copy is reported, also one of the text copied before: whether
      // it adds an entry is the history's decision (a repeat of the newest
      // entry does not). A copy is a new owner: with events, each change of
      // owner; polling, a text or an owner other than the last reading's.
      Window owner = lib.GetSelectionOwner(c.d, c.clipboard);
      Reading first = readOn(c, true, kReadTimeout, options.maxText, other);
      std::optional<std::string> remembered = first.text;
      Window rememberedOwner = owner;
      // The last reading was given up at the limit: polls that find the
      // same owner's text again say so only once.
      bool wasTooLong = first.tooLong;
      changed = false;
      if (options.onWatching) options.onWatching();
      auto report = [&](const Reading& r) {
        if (r.tooLong) {
          if (options.onTooLong) options.onTooLong();
          return true;
        }
        if (r.sensitive || !r.text || r.text->empty()) return true;  // an owner with nothing to paste
        heldReported = true;
        return out.Send(*r.text, ctx);
      };
      // The text on the clipboard when the watch starts is a copy too.
      bool sending = report(first);
      auto check = [&] {
        heldReported = false;
        owner = lib.GetSelectionOwner(c.d, c.clipboard);
        Reading r = readOn(c, true, kReadTimeout, options.maxText, other);
        if (r.tooLong) {
          const bool again = wasTooLong && !events && owner == rememberedOwner;
          wasTooLong = true;
          remembered.reset();
          rememberedOwner = owner;
          return again || report(r);
        }
        wasTooLong = false;
        if (r.sensitive) {
          remembered.reset();  // the next text is new, whatever came before the secret
          rememberedOwner = owner;
          return true;
        }
        if (!r.text) return true;
        const bool same = remembered && *r.text == *remembered && owner == rememberedOwner;
        remembered = r.text;
        rememberedOwner = owner;
        if (same && !events) {  // the poll found the last reading's copy again
          heldReported = !r.text->empty();
          return true;
        }
        return report(r);
      };
      auto nextPoll = Clock::now() + std::chrono::seconds(1);
      while (sending && !ctx.Cancelled() && !c.dead) {
        if (changed) {
          changed = false;
          gone = false;  // the new owner's text counts, not the old one's
          if (!check()) break;
          continue;
        }
        if (gone) {
          gone = false;
          if (options.reportEmptied && heldReported) {
            heldReported = false;
            if (!out.Send(std::string(), ctx)) break;
          }
          continue;
        }
        while (!c.dead && lib.Pending(c.d) > 0) {
          XEvent ev;
          lib.NextEvent(c.d, &ev);
          other(ev);
        }
        if (changed || gone || c.dead) continue;
        int timeout = -1;
        if (!events) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - Clock::now()).count();
          if (left <= 0) {
            if (!check()) break;
            nextPoll = Clock::now() + std::chrono::seconds(1);  // polls never overlap
            continue;
          }
          timeout = static_cast<int>(left);
        }
        pollfd fds[2] = {{lib.ConnNumber(c.d), POLLIN, 0}, {wake, POLLIN, 0}};
        int r = ::poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (fds[0].revents & (POLLHUP | POLLERR))) lib.Pending(c.d);
      }
    }
    c.wake = -1;
    ::close(wake);
  }
}

}  // namespace vup::clipboard::x11
