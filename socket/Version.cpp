/*
 * Hands out TAVREL_VERSION through a function, so callers need only its declaration.
 */
#include "socket/Version.h"

namespace tavrel {

const char* LibraryVersion()
{
    return TAVREL_VERSION;
}

}  // namespace tavrel
