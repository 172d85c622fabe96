#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace util {

// A running SHA-256 or MD5 over data that arrives in pieces.
class Digest {
public:
    static Digest sha256() { return Digest(EVP_sha256()); }
    static Digest md5() { return Digest(EVP_md5()); }

    void update(const void* data, std::size_t size);
    // Lower-case hexadecimal of everything fed so far; the state is not changed.
    [[nodiscard]] std::string hex() const;

private:
    explicit Digest(const EVP_MD* kind);
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace util
