// Test-only CLIPBOARD owner: serves argv[1] as UTF8_STRING and, with
// --hint, also offers the password-manager target, as password managers do.
// With --clear, it gives the selection to no one once it has served the
// text, as a program that clears the clipboard on purpose, and then waits
// to be killed. Ends when another client takes the selection or the server
// goes away.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string text = argv[1];
  const bool hint = argc > 2 && std::strcmp(argv[2], "--hint") == 0;
  const bool clear = argc > 2 && std::strcmp(argv[2], "--clear") == 0;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom targets = XInternAtom(d, "TARGETS", False);
  Atom hintAtom = XInternAtom(d, "x-kde-passwordManagerHint", False);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  if (XGetSelectionOwner(d, clipboard) != w) return 1;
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
      std::vector<long> list{static_cast<long>(targets), static_cast<long>(utf8)};
      if (hint) list.push_back(static_cast<long>(hintAtom));
      XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    } else if (req.target == utf8 || (hint && req.target == hintAtom)) {
      const std::string value = req.target == utf8 ? text : "secret";
      XChangeProperty(d, req.requestor, req.property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    } else {
      reply.xselection.property = None;
    }
    XSendEvent(d, req.requestor, False, 0, &reply);
    XFlush(d);
    if (clear && req.target == utf8) {
      XSetSelectionOwner(d, clipboard, None, CurrentTime);
      XFlush(d);
    }
  }
}
