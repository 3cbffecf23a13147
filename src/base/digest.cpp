#include "base/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace corvane {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    // Fetched once: EVP_sha256() makes every digest look the algorithm up.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md ? md : EVP_sha256(), nullptr);
    return out;
}

void secure_wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace corvane
