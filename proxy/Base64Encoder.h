// CBase64Encoder: the Base64 text of HTTP Basic credentials (RFC 4648 alphabet, 72-character
// lines).
#pragma once

#include <cstddef>

// Exported from the shared library; everything not declared in a public header stays hidden.
#pragma GCC visibility push(default)

namespace tavrel {

class CBase64Encoder {
public:
    CBase64Encoder() = default;
    virtual ~CBase64Encoder() = default;

    // Writes the Base64 text of the first `length` bytes of `input` and a terminating zero into
    // `output`, with CR LF after every 72 characters. A length of 0 or less encodes nothing.
    // `output` must hold EncodedSize(length) bytes; the size is not checked here.
    virtual bool Encode(const unsigned char* input, int length, char* output);

    // 4 * ceil(n / 3) + 2 * floor(n / 54) + 1 bytes: text, line breaks and the zero.
    static std::size_t EncodedSize(int length);
};

}  // namespace tavrel
#pragma GCC visibility pop
