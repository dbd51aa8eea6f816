#pragma once

namespace tavrel {

// The library's version, as the build was configured.
const char* LibraryVersion();

}  // namespace tavrel
