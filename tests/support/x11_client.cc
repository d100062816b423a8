/*
 * Plays an X client, a window's user and a drag source for the tests, over one Xlib connection.
 * Requests are mostly followed by XSync, so that the server has carried them out before a method
 * returns; other programs may still have to react. Events read on the way are stored in `events_`,
 * from which the Take methods remove the ones they match. Queries count on the error handler set
 * by the constructor, so that a window that has gone gives an empty or false answer. Input goes
 * through XTest, which makes it look like real devices.
 */
#include "x11_client.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>

namespace harness {

namespace {
// Xlib's default handler ends the process on a protocol error; this one lets the failed call
// return instead.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }
}  // namespace

XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open display " + display);
  // The program's windows come and go under the test's feet; queries on gone windows just fail.
  XSetErrorHandler(IgnoreXErrors);
}

XClient::~XClient() { XCloseDisplay(display_); }

Window XClient::CreateWindow(const std::string& title, int x, int y, int width, int height, bool map) {
  return CreateWindowAs(0, title, x, y, width, height, map);
}

Window XClient::CreateWindowWithId(Window id, const std::string& title, int x, int y, int width, int height) {
  return CreateWindowAs(id, title, x, y, width, height, true);
}

// An `id` of 0 leaves the choice to Xlib. Any other must lie in a range this connection may use,
// or the server refuses the window.
Window XClient::CreateWindowAs(Window id, const std::string& title, int x, int y, int width, int height, bool map) {
  // Xlib takes new ids from the connection's allocator; lending it one that answers `id` makes the
  // next window get that id.
  static thread_local XID forced_id = 0;
  auto* priv = reinterpret_cast<_XPrivDisplay>(display_);
  XID (*allocator)(Display*) = priv->resource_alloc;
  if (id) {
    forced_id = id;
    // The allocator is a plain function pointer, so the lambda cannot capture; the id reaches it
    // through the static variable.
    priv->resource_alloc = [](Display*) -> XID { return forced_id; };
  }
  Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, 0,
                                      WhitePixel(display_, DefaultScreen(display_)));
  // Put back right after the one creation, or later resources would be given the same id.
  priv->resource_alloc = allocator;
  // The title is set twice: as the older WM_NAME, which TitleOf reads, and as UTF-8 in
  // _NET_WM_NAME.
  XStoreName(display_, window, title.c_str());
  Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  XChangeProperty(display_, window, net_wm_name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  // Asked for before mapping, so that no event about the window is missed; TakeConfigureEvents
  // needs it.
  XSelectInput(display_, window, StructureNotifyMask);
  if (map) XMapWindow(display_, window);
  XSync(display_, False);
  return window;
}

void XClient::DestroyWindow(Window window) {
  XDestroyWindow(display_, window);
  XSync(display_, False);
}

// The XSync brings in events the server has already sent out. Storing them all lets a caller take
// one kind without losing the others.
void XClient::Drain() {
  XSync(display_, False);
  while (XPending(display_)) {
    XEvent event;
    XNextEvent(display_, &event);
    events_.push_back(event);
  }
}

// Matching messages are handed out once, in order of arrival; the rest stay stored for later
// calls.
std::vector<XClientMessageEvent> XClient::TakeClientMessages(Window window, const std::string& atom_name) {
  Drain();
  Atom atom = XInternAtom(display_, atom_name.c_str(), False);
  std::vector<XClientMessageEvent> out;
  for (auto it = events_.begin(); it != events_.end();) {
    if (it->type == ClientMessage && it->xclient.window == window && it->xclient.message_type == atom) {
      out.push_back(it->xclient);
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<XConfigureEvent> XClient::TakeConfigureEvents(Window window) {
  Drain();
  std::vector<XConfigureEvent> out;
  for (auto it = events_.begin(); it != events_.end();) {
    if (it->type == ConfigureNotify && it->xconfigure.window == window) {
      out.push_back(it->xconfigure);
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Replaces what this connection selected on the root before; masks do not add up over calls.
void XClient::WatchRoot(long mask) {
  XSelectInput(display_, DefaultRootWindow(display_), mask);
  XSync(display_, False);
}

// Direct children, bottom of the stack first, as XQueryTree gives them. A window that has gone has
// none.
std::vector<Window> XClient::Children(Window window) {
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(display_, window, &root, &parent, &children, &count)) {
    out.assign(children, children + count);
    if (children) XFree(children);
  }
  return out;
}

// x and y are relative to the parent, not the screen; use ToRoot for a place on the screen.
XClient::Geometry XClient::GetGeometry(Window window) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(display_, window, &a)) return {};
  return {a.x, a.y, a.width, a.height};
}

bool XClient::IsShown(Window window) {
  XWindowAttributes a;
  // IsViewable needs the ancestors to be mapped too; IsMapped below is also true for a mapped
  // window inside an unmapped one.
  return XGetWindowAttributes(display_, window, &a) && a.map_state == IsViewable;
}

bool XClient::IsMapped(Window window) {
  XWindowAttributes a;
  return XGetWindowAttributes(display_, window, &a) && a.map_state != IsUnmapped;
}

std::string XClient::ClassOf(Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display_, window, &hint)) return "";
  // XGetClassHint allocates both strings, so both are freed although just the class is returned.
  std::string out = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

std::string XClient::TitleOf(Window window) {
  char* name = nullptr;
  if (!XFetchName(display_, window, &name) || !name) return "";
  std::string out = name;
  XFree(name);
  return out;
}

std::vector<Window> XClient::TopLevelsOfClass(const std::string& window_class) {
  std::vector<Window> out;
  for (Window w : Children(DefaultRootWindow(display_))) {
    if (ClassOf(w) == window_class) out.push_back(w);
  }
  return out;
}

void XClient::RequestClose(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the message goes to the client that created the window, whatever that
  // client selected.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

// Offers `uri` to `target` by the Xdnd protocol and returns its answer: 1 if it would accept, 0 if
// not, -1 if none came in time.
int XClient::DragAndDrop(Window target, int x_root, int y_root, const std::string& uri) {
  auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
  Window source = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  // Owning the selection is what makes the target's requests for the data arrive at this
  // connection.
  XSetSelectionOwner(display_, atom("XdndSelection"), source, CurrentTime);
  auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(source);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display_, target, False, NoEventMask, &event);
    XFlush(display_);
  };
  // The protocol version is in the top byte, 5 << 24. The low bit is clear, which says that the
  // types offered fit into this message, here a single one.
  send("XdndEnter", 5L << 24, static_cast<long>(atom("text/uri-list")), 0, 0);
  // The position is packed into one number, x in the upper half: (100, 50) becomes 6553650.
  send("XdndPosition", 0, (static_cast<long>(x_root) << 16) | y_root, CurrentTime,
       static_cast<long>(atom("XdndActionCopy")));
  int answer = -1;
  std::string data = uri + "\r\n";
  WaitUntil([&] {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == SelectionRequest) {
        // The target reads what is offered before it answers.
        XSelectionRequestEvent& request = event.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        // An older requestor may name no property; by convention the target atom is then used as
        // the property.
        reply.xselection.property = request.property ? request.property : request.target;
        XChangeProperty(display_, request.requestor, reply.xselection.property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
      } else if (event.type == ClientMessage && event.xclient.window == source &&
                 event.xclient.message_type == atom("XdndStatus")) {
        // The lowest bit of the status tells whether the target would take a drop here.
        answer = (event.xclient.data.l[1] & 1) ? 1 : 0;
      } else {
        // Unrelated events are kept for the Take methods, as Drain would have done.
        events_.push_back(event);
      }
    }
    return answer >= 0;
  });
  send("XdndDrop", 0, CurrentTime, 0, 0);
  XDestroyWindow(display_, source);
  XFlush(display_);
  return answer;
}

bool XClient::Exists(Window window) {
  XWindowAttributes a;
  return XGetWindowAttributes(display_, window, &a) != 0;
}

uint32_t XClient::PixelAt(Window window, int x, int y) {
  XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
  // A failed read cannot be mistaken for a colour, because real pixels are cut to 24 bits below.
  if (!image) return 0xFFFFFFFF;
  uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
  XDestroyImage(image);
  return pixel;
}

void XClient::Resize(Window window, int width, int height) {
  XResizeWindow(display_, window, width, height);
  XSync(display_, False);
}

void XClient::MoveResize(Window window, int x, int y, int width, int height) {
  XMoveResizeWindow(display_, window, x, y, width, height);
  XSync(display_, False);
}

void XClient::ToRoot(Window window, int x, int y, int* x_root, int* y_root) {
  Window child;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, x_root, y_root, &child);
}

void XClient::MovePointer(int x_root, int y_root) {
  // Screen -1 means the one the pointer is on.
  XTestFakeMotionEvent(display_, -1, x_root, y_root, CurrentTime);
  XSync(display_, False);
}

void XClient::Focus(Window window) {
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
}

// The pointer moves first, so that the button goes down over the right window. Control is held
// around both button events.
void XClient::Click(int x_root, int y_root, int button, bool control) {
  KeyCode ctrl = XKeysymToKeycode(display_, XK_Control_L);
  XTestFakeMotionEvent(display_, -1, x_root, y_root, CurrentTime);
  if (control) XTestFakeKeyEvent(display_, ctrl, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display_, ctrl, False, CurrentTime);
  XSync(display_, False);
}

// `keysym_name` is an X name such as Return or a. Modifiers go down before the key and come up
// after it, in reverse order.
void XClient::PressKey(const std::string& keysym_name, bool control, bool shift) {
  KeyCode ctrl = XKeysymToKeycode(display_, XK_Control_L);
  KeyCode shift_code = XKeysymToKeycode(display_, XK_Shift_L);
  KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name.c_str()));
  if (control) XTestFakeKeyEvent(display_, ctrl, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(display_, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(display_, shift_code, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display_, ctrl, False, CurrentTime);
  XSync(display_, False);
}

// Each character is looked up as a keysym name, which fits lower-case letters and digits. No
// modifier is pressed, so a capital would send the same key as its small letter.
void XClient::TypeText(const std::string& ascii) {
  for (char c : ascii) {
    KeySym sym = XStringToKeysym(std::string(1, c).c_str());
    KeyCode code = XKeysymToKeycode(display_, sym);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
  }
  XSync(display_, False);
}

}  // namespace harness
