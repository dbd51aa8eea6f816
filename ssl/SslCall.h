// Marks an OpenSSL call of a layer that may run the info callback and so the owner's code: a
// session discarded meanwhile is freed only when the outermost such call has returned.
#pragma once

namespace tavrel {

class CSslLayer;

class SslCall {
public:
    explicit SslCall(CSslLayer& layer);
    ~SslCall();
    SslCall(const SslCall&) = delete;
    SslCall& operator=(const SslCall&) = delete;

private:
    CSslLayer& m_layer;
};

}  // namespace tavrel
