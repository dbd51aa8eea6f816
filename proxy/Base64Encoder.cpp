/*
 * Turns each full group of three bytes into four characters and pads a shorter tail with '='; the
 * line breaks Encode writes must match the count in EncodedSize, which callers use to size the
 * buffer.
 */
#include "proxy/Base64Encoder.h"

namespace tavrel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineChars = 72;

}  // namespace

std::size_t CBase64Encoder::EncodedSize(int length)
{
    // Tested before the cast, which would turn a negative length into a huge size.
    if (length <= 0)
        return 1;
    const auto n = static_cast<std::size_t>(length);
    return 4 * ((n + 2) / 3) + 2 * (n / 54) + 1;
}

bool CBase64Encoder::Encode(const unsigned char* input, int length, char* output)
{
    char* out = output;
    int written = 0;  // encoded characters, line breaks not counted
    int i = 0;
    for (; length - i >= 3; i += 3) {
        const unsigned v =
            (unsigned(input[i]) << 16) | (unsigned(input[i + 1]) << 8) | input[i + 2];
        *out++ = kAlphabet[(v >> 18) & 0x3F];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = kAlphabet[(v >> 6) & 0x3F];
        *out++ = kAlphabet[v & 0x3F];
        written += 4;
        // 54 bytes give 72 + 2 + 1 = 75; 52 bytes also reach 72 characters, but through the padded
        // tail, which adds no break.
        if (written % kLineChars == 0) {
            *out++ = '\r';
            *out++ = '\n';
        }
    }
    const int rest = length - i;
    // One byte 0x41 gives "QQ==".
    if (rest == 1) {
        const unsigned v = unsigned(input[i]) << 16;
        *out++ = kAlphabet[(v >> 18) & 0x3F];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = '=';
        *out++ = '=';
    } else if (rest == 2) {
        const unsigned v = (unsigned(input[i]) << 16) | (unsigned(input[i + 1]) << 8);
        *out++ = kAlphabet[(v >> 18) & 0x3F];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = kAlphabet[(v >> 6) & 0x3F];
        *out++ = '=';
    }
    *out = '\0';
    return true;
}

}  // namespace tavrel
