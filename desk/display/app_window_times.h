// The six time windows of the display's app windows (app_windows.h), in one place: how long the
// display waits for a browser window, and for how long it takes a window as new. No other part of
// the backend waits on the clock for them; each only ends a wait that the X server's events did
// not end sooner.
#pragma once

#include <chrono>

namespace desk::display {

// How long the marker is looked for before the browser's one unclaimed window is taken.
// Why: the page may replace the marker with its own title before the display reads it (a busy
// machine, a page that sets its title at once); the browser's single window nobody has is then the
// one. Not at once: with several windows on their way, the marker is what tells them apart.
// When it runs out: a window found this way is taken as it is; nobody sees anything unless the
// browser had two unclaimed windows, when none is taken and the wait goes on to kFindFor.
inline constexpr auto kMarkerFor = std::chrono::seconds(2);

// How long a new browser window is looked for before its webview is handed over without it.
// Why: the webview reaches its owner only once its window is found (so the window the owner makes
// hosts it from the start); a browser window that never shows must not hold the program's window
// and page back for ever.
// When it runs out: the webview goes to its owner all the same and its page runs, and the log
// names the browser window not found. Until a later check finds it, that browser window is not the
// program's window on the display: it shows (if at all) where and as the browser made it, and
// what the program does to its window (place, title, close) does not reach it.
inline constexpr auto kFindFor = std::chrono::seconds(10);

// How long a new top-level window is taken as one that may still ask for a webview, and how long
// the frame offered for it waits to be worn by a browser window.
// Why: the program makes its window and then asks for the webview; the browser window opened
// meanwhile is made in that window's place and with its frame, so it shows there from its first
// showing. A window made long ago is no newcomer, and a frame nobody wore would dress some later,
// unrelated browser window.
// When it runs out: the next browser window is made where the browser puts it and with the
// browser's own frame, and moves to its window's place (and loses that frame) once it is found:
// a person sees it jump there.
inline constexpr auto kNewcomerFor = std::chrono::seconds(10);

// How long a new browser window is kept off the screen at most, waiting for its page to paint.
// Why: the browser maps a window blank, on its own blank page, and the program's page paints in it
// a moment later (at the program's start, a second later); a person would see an empty window
// first. A window without the window manager's frame (the program's pages draw their own title
// bars) is veiled (X11Connection::setVeiled) as it is made and shown whole once the engine tells
// that its page painted. Not a few seconds: on a machine busy with something else a cold start's
// page painted 6 to 10 s after its window was made (measured with two busy loops beside the
// program), and a veil that ran out before showed the browser's blank window, then its page's
// bars without their content, for seconds.
// When it runs out: a page that never paints (or paints only white, which the browser does not
// count) shows as it is, blank or not; the window does not stay hidden. The start's window, while
// the start's picture shows in its place, is kept veiled as long as the picture stays
// (kFirstPictureFor): what shows meanwhile is the picture, not a window on its way.
inline constexpr auto kVeilFor = std::chrono::seconds(10);

// How long, after the program took its window out of full screen, what the window shows is taken
// for the window manager's way out rather than anybody's doing (Entry::placeWhenLeft).
// Why: the window manager leaves full screen in steps (it writes the state, moves the window, then
// sizes it), and the program hears the state written only with its next batch of events; a
// reading in between saw the window at its old place with the monitor's size twice in a row, took
// that for the person's move, and the window was then put back there, over the edge of the screen
// (the window manager then pulled it in a pixel short of the monitor).
// When it runs out: a window manager that never writes the state has readings taken as they come
// again, and a move of the person's is followed as usual.
inline constexpr auto kLeaveHeardWithin = std::chrono::seconds(10);

// How long the window that covers the start's picture (first_picture.h) stays veiled after its
// page painted its own picture.
// Why: the browser tells of the picture's paint as its page paints it; its window shows the
// picture a frame or two later (measured: one frame without the picture came in between).
// When it runs out: the window shows; on a machine so busy that its frames come later still, a
// person sees the page for a moment without its picture.
inline constexpr auto kPictureShownIn = std::chrono::milliseconds(120);

// How long the picture a start is for stays on the screen at most, shown by the program while its
// window's page is on its way (first_picture.h).
// Why: the page's window covers it once it shows its own picture; a browser that never shows that
// window would leave it there. Longer than kVeilFor: the page's picture comes after its first
// paint, which a busy machine may take most of the veil's time for.
// When it runs out: the picture goes, and the page's window shows as it is (its veil, kept while
// the picture stayed, goes with it).
inline constexpr auto kFirstPictureFor = std::chrono::seconds(20);

}  // namespace desk::display
