/*
 * Computes a digest through OpenSSL's EVP interface: the constructor starts a context, update
 * feeds it, and hex finishes a copy and writes its bytes as lower-case digits.
 */
#include "util/digest.hpp"

#include <stdexcept>

namespace util {

Digest::Digest(const EVP_MD* kind) : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), kind, nullptr) != 1)
        throw std::runtime_error("Cannot start a digest");
}

void Digest::update(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }

std::string Digest::hex() const {
    // Finishing a context ends it, so the final step runs on a copy and context_ can still take
    // more data.
    std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), bytes, &length) != 1)
        throw std::runtime_error("Cannot finish a digest");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace util
