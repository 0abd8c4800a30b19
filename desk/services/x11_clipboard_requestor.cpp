// The requestor of another program's content: its targets read when it takes the clipboard, and
// each target's data fetched when first read (INCR included), within the read limit.
#include <X11/Xatom.h>

#include <cstring>

#include "desk/errors.h"
#include "desk/log.h"
#include "desk/services/x11_clipboard_impl.h"

namespace desk::services {

// Reads the whole of a property of the window (deleting it), as bytes; 32-bit items as longs.
bool X11Clipboard::Impl::readProperty(Atom property, Atom& type, int& format, std::string& out) {
  out.clear();
  long offset = 0;
  for (;;) {
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, offset, 1 << 20, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success) {
      return false;
    }
    // Xlib hands 32-bit items over as C longs, so where a long has 8 bytes three atoms add 24
    // bytes to out, while the offset below moves by 3 * 4 / 4 = 3 units.
    const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    if (data != nullptr) {
      out.append(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    // A property that does not exist has type None. This false lets fetch tell an old notice from
    // the empty piece that ends a transfer.
    if (type == None) return false;
    // Offsets count 32-bit units of the property's own data.
    offset += static_cast<long>(count * static_cast<unsigned long>(format / 8) / 4);
    if (after == 0) break;
  }
  // Deleted only once the whole value is in out, since the deletion tells an INCR sender to write
  // its next piece.
  XDeleteProperty(display, window, property);
  XFlush(display);
  return true;
}

X11Clipboard::Impl::Fetch X11Clipboard::Impl::fetch(Atom target, std::string& out, Atom& type) {
  const Atom property = atom("PELMORA_CLIPBOARD_IN");
  // Clears what an earlier conversion may have left, so that it is not taken for this answer.
  XDeleteProperty(display, window, property);
  XConvertSelection(display, CLIPBOARD(), target, property, window, CurrentTime);
  XFlush(display);
  XEvent event;
  if (!waitFor(
          [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window &&
                   e.xselection.selection == CLIPBOARD();
          },
          Clock::now() + options.readLimit, event)) {
    return Fetch::Timeout;
  }
  if (event.xselection.property == None) return Fetch::Refused;
  int format = 0;
  if (!readProperty(property, type, format, out)) return Fetch::Refused;
  if (type != atom("INCR")) return Fetch::Done;
  // In pieces: each new value of the property is the next one, an empty one ends it. Deleting
  // the property (above) asked for the first.
  out.clear();
  for (;;) {
    // The limit starts anew for each piece, so a long transfer may take more than readLimit in
    // all, as long as no single wait does.
    if (!waitFor(
            [&](const XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == window &&
                     e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
            },
            Clock::now() + options.readLimit, event)) {
      return Fetch::Timeout;
    }
    std::string piece;
    Atom pieceType = None;
    // The notice for the INCR announcement itself can still be queued, though its value was
    // already read and deleted.
    if (!readProperty(property, pieceType, format, piece)) continue;  // an old notice
    if (piece.empty()) return Fetch::Done;
    type = pieceType;
    out += piece;
  }
}

// Drops everything known of the previous owner before asking the new one, so that none of the old
// data can be rendered under the new generation.
void X11Clipboard::Impl::takeInOwner() {
  ownerChanged = false;
  sources.clear();
  fetched.clear();
  image.reset();
  if (newOwner == None) {
    generation = clipboardOwnedElsewhere({}, false);
    return;
  }
  std::string list;
  Atom type = None;
  const Fetch result = fetch(atom("TARGETS"), list, type);
  if (result == Fetch::Timeout) {
    logFormat(2, "clipboard: the program that holds the clipboard did not answer within %lld ms",
              static_cast<long long>(options.readLimit.count()));
    generation = clipboardOwnedElsewhere({}, true);
    return;
  }
  std::vector<Atom> targets;
  // A refusal, or a list of another type, leaves targets empty; the new owner still gets its
  // generation.
  if (result == Fetch::Done && type == XA_ATOM) {
    for (size_t i = 0; i + sizeof(long) <= list.size(); i += sizeof(long)) {
      long a = 0;
      std::memcpy(&a, list.data() + i, sizeof(long));
      targets.push_back(static_cast<Atom>(a));
    }
  }
  const std::vector<UINT> promised = promise(targets);
  generation = clipboardOwnedElsewhere(promised, false);
}

std::optional<std::string> X11Clipboard::Impl::renderNow(uint64_t wanted, UINT format,
                                                         DWORD& error) {
  // A request from an older generation is refused, because takeInOwner empties sources and fetched
  // for each new owner. The count also keeps sources[format] below from inserting an empty entry.
  if (wanted != generation || !sources.count(format)) {
    error = ERROR_INVALID_HANDLE;
    return std::nullopt;
  }
  const Atom target = sources[format];
  auto it = fetched.find(target);
  // The cache is keyed by target, so formats with the same source share one transfer. Only a
  // finished fetch is stored: after a timeout or a refusal the next call asks again.
  if (it == fetched.end()) {
    std::string bytes;
    Atom type = None;
    const Fetch result = fetch(target, bytes, type);
    if (result == Fetch::Timeout) {
      logFormat(2, "clipboard: the program that holds the clipboard did not give its content "
                   "within %lld ms",
                static_cast<long long>(options.readLimit.count()));
      error = ERROR_TIMEOUT;
      return std::nullopt;
    }
    if (result == Fetch::Refused) {
      error = ERROR_INVALID_HANDLE;
      return std::nullopt;
    }
    it = fetched.emplace(target, std::move(bytes)).first;
  }
  return converted(target, it->second, format, error);
}

}  // namespace desk::services
