// Off-screen browsers as hosts make and drive them (the root window manager's part is in the .cc).
#pragma once

namespace client {

// The frame rate an off-screen browser gets for `asked` frames a second: at most 1000; 0 or less,
// the program's default ("off-screen-frame-rate"), else 0: no cap of the display's own, the page
// drawing at WebKit's own rate (a desktop's 60) as fast as its host gives frames back.
int OffScreenFrameRate(int asked);

}  // namespace client
