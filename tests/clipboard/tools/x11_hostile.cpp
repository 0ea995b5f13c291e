// Test-only X11 clients that misbehave in the INCR protocol.
//
//   x11_hostile endless-incr CHUNK CAP
//     Owns CLIPBOARD and answers UTF8_STRING with an INCR transfer that never
//     ends: a fresh CHUNK bytes each time the requestor deletes the property,
//     never the closing empty chunk. It stops sending (but stays) after CAP
//     bytes, so that a reader that never gives up cannot take the machine
//     down with it. Ignores SelectionClear. Prints "sent N" after each chunk.
//
//   x11_hostile many-targets N TEXT [--hint]
//     Owns CLIPBOARD and serves TEXT as UTF8_STRING, with a TARGETS list of
//     N more atoms (UTF8_STRING again and again) before the password hint
//     when --hint is given. Prints "owner" once it owns the selection; ends
//     when another client takes it.
//
//   x11_hostile abandon-incr
//     Asks the CLIPBOARD owner for UTF8_STRING, and when the answer is an
//     INCR transfer takes nothing of it: prints "abandoned" (or "no incr")
//     and stays connected until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int endlessIncr(Display* d, size_t chunk, size_t cap) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom targets = XInternAtom(d, "TARGETS", False);
  Atom incr = XInternAtom(d, "INCR", False);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  if (XGetSelectionOwner(d, clipboard) != w) return 1;
  std::printf("owner\n");
  std::fflush(stdout);
  const std::string data(chunk, 'A');
  size_t sent = 0;
  struct Open {
    Window requestor;
    Atom property;
  };
  std::vector<Open> open;
  while (true) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == SelectionRequest) {
      XSelectionRequestEvent& req = ev.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = req.requestor;
      reply.xselection.selection = req.selection;
      reply.xselection.target = req.target;
      reply.xselection.time = req.time;
      reply.xselection.property = req.property;
      if (req.target == targets) {
        long list[2] = {static_cast<long>(targets), static_cast<long>(utf8)};
        XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
      } else if (req.target == utf8) {
        long announced = 1;  // a lower bound, as the protocol allows
        XSelectInput(d, req.requestor, PropertyChangeMask);
        XChangeProperty(d, req.requestor, req.property, incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&announced), 1);
        open.push_back({req.requestor, req.property});
      } else {
        reply.xselection.property = None;
      }
      XSendEvent(d, req.requestor, False, 0, &reply);
      XFlush(d);
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      for (const Open& o : open) {
        if (o.requestor != ev.xproperty.window || o.property != ev.xproperty.atom) continue;
        if (sent >= cap) break;
        XChangeProperty(d, o.requestor, o.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        XFlush(d);
        sent += data.size();
        std::printf("sent %zu\n", sent);
        std::fflush(stdout);
        break;
      }
    }
  }
}

int manyTargets(Display* d, size_t n, const std::string& text, bool hint) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom targets = XInternAtom(d, "TARGETS", False);
  Atom hintAtom = XInternAtom(d, "x-kde-passwordManagerHint", False);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  if (XGetSelectionOwner(d, clipboard) != w) return 1;
  std::printf("owner\n");
  std::fflush(stdout);
  std::vector<long> list{static_cast<long>(targets)};
  list.insert(list.end(), n, static_cast<long>(utf8));
  if (hint) list.push_back(static_cast<long>(hintAtom));
  while (true) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == SelectionClear) return 0;
    if (ev.type != SelectionRequest) continue;
    XSelectionRequestEvent& req = ev.xselectionrequest;
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = req.property;
    if (req.target == targets) {
      XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    } else if (req.target == utf8) {
      XChangeProperty(d, req.requestor, req.property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    } else {
      reply.xselection.property = None;
    }
    XSendEvent(d, req.requestor, False, 0, &reply);
    XFlush(d);
  }
}

int abandonIncr(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom incr = XInternAtom(d, "INCR", False);
  Atom prop = XInternAtom(d, "HOSTILE", False);
  XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
  XFlush(d);
  while (true) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != SelectionNotify) continue;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, prop, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    // The INCR property is left in place: the owner waits for its deletion.
    std::printf(type == incr ? "abandoned\n" : "no incr\n");
    std::fflush(stdout);
    break;
  }
  while (true) {
    XEvent ev;
    XNextEvent(d, &ev);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const std::string mode = argv[1];
  if (mode == "endless-incr" && argc == 4) {
    return endlessIncr(d, std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
  }
  if (mode == "abandon-incr") return abandonIncr(d);
  if (mode == "many-targets" && (argc == 4 || argc == 5)) {
    return manyTargets(d, std::strtoul(argv[2], nullptr, 10), argv[3],
                       argc == 5 && std::string(argv[4]) == "--hint");
  }
  return 2;
}
