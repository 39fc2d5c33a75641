// Advise data for a client that reads slower than its server posts: DdePostAdvise holds each post
// for a link whose client is behind (a megabyte waits for it unread) and asks for its data once
// the client has caught up, in order, so that nothing is lost. A server that keeps data of its
// own for each post (a queue of found names) asks here whether posts are held back, and posts
// no more until they have gone out. A client that takes nothing for ten seconds while it is
// behind is cut off, and its server sees XTYP_DISCONNECT. An extension of this platform.
#pragma once

#include <windows.h>

namespace win16::ddeml {

// True while some advise link of `instance` (of this thread) holds posts back for a client
// that is behind.
bool advise_held_back(DWORD instance);

} // namespace win16::ddeml
