/*
 * Seals bytes under a key kept in the data folder and opens them again. protect() reads the key or
 * has keyForSealing() create it, then returns Magic, nonce, ciphertext and tag as one array.
 * unprotect() takes the same layout apart but never creates a key, so without the key file it
 * fails. Both hold the key in SecretBytes, which wipes it on every return.
 */
#include "sync/pairing_platform.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Linux has no per-user data protection service that works without a
// desktop session, so the code is sealed with XChaCha20-Poly1305 under a
// random key that only this user can read.
namespace {

// Magic is compared and Label is authenticated without being stored, so changing either makes
// everything sealed earlier fail to open.
constexpr unsigned char Magic[] = {'Z', 'P', 'K', '1'};
constexpr char Label[] = "Kovra Zafrela";
constexpr std::size_t KeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t NonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

using VaultMobile::Platform::SecretBytes;

std::string keyPath(const std::string &folder)
{
    return folder + "/pairing.key";
}

bool readAll(int fd, unsigned char *into, std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        const ssize_t got = ::read(fd, into + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        // A read may deliver less than asked, hence the loop; 0 here means the file ended before
        // size bytes came.
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

bool writeAll(int fd, const unsigned char *from, std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::write(fd, from + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += std::size_t(put);
    }
    return true;
}

// Only a regular file of exactly one key, owned by this user, is a key.
bool readKey(const std::string &path, SecretBytes &key)
{
    // O_NOFOLLOW refuses a link as the last path component. The checks below use the descriptor,
    // so the file checked is the file read, even if the name changes meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
        && info.st_size == off_t(KeySize);
    if (ok) {
        key.resize(KeySize);
        ok = readAll(fd, key.data(), KeySize);
    }
    ::close(fd);
    if (!ok)
        key.wipe();
    return ok;
}

bool makeFolder(const std::string &folder)
{
    // Starts at 1 to pass over a leading slash: "/a/b" makes "/a", then "/a/b".
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == '/') {
            const std::string part = folder.substr(0, at);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

// A fresh key in a file of mode 0600. Two starts at once agree on one key:
// the file appears under its name only complete, and only once.
bool createKey(const std::string &path, bool replace, SecretBytes &key)
{
    // In the key's own folder, because rename() and link() work only within one file system.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    key.resize(KeySize);
    randombytes_buf(key.data(), KeySize);
    // The content is synced before the file gets its final name, so that a crash does not leave
    // that name on a partial key.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, key.data(), KeySize) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && replace) {
        ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    } else if (ok) {
        // Unlike rename(), link() fails when the name exists. The start that loses drops its own
        // key and reads the winner's.
        ok = ::link(temporary.c_str(), path.c_str()) == 0;
        if (!ok && errno == EEXIST) {
            ::unlink(temporary.c_str());
            return readKey(path, key);
        }
    }
    ::unlink(temporary.c_str());
    if (!ok)
        key.wipe();
    return ok;
}

bool keyForSealing(const std::string &folder, SecretBytes &key)
{
    const std::string path = keyPath(folder);
    if (readKey(path, key))
        return true;
    struct stat info;
    // Only a missing name leads to a first key; another error, such as a denied folder, ends the
    // attempt.
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT && makeFolder(folder) && createKey(path, false, key);
    // A damaged key of ours opens nothing any more; a link or a file of
    // somebody else is left alone.
    if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
        return createKey(path, true, key);
    return false;
}

} // namespace

namespace VaultMobile::Platform {

std::vector<unsigned char> protect(const unsigned char *plain, std::size_t size, const std::string &dataFolder)
{
    SecretBytes key;
    if (sodium_init() < 0 || !keyForSealing(dataFolder, key))
        return {};
    // With a 4-byte Magic, 24-byte nonce and 16-byte tag, 10 plain bytes become 54.
    std::vector<unsigned char> sealed(sizeof Magic + NonceSize + size + TagSize);
    std::memcpy(sealed.data(), Magic, sizeof Magic);
    unsigned char *nonce = sealed.data() + sizeof Magic;
    // The key is reused, so each call needs a nonce of its own.
    randombytes_buf(nonce, NonceSize);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + NonceSize, &length, plain, size,
                                               reinterpret_cast<const unsigned char *>(Label), sizeof Label - 1,
                                               nullptr, nonce, key.data());
    sealed.resize(sizeof Magic + NonceSize + std::size_t(length));
    return sealed;
}

bool unprotect(const std::vector<unsigned char> &sealed, SecretBytes &plain, const std::string &dataFolder)
{
    plain.wipe();
    // The length check also keeps the subtractions below from wrapping; 44 bytes, the least
    // accepted, hold an empty text.
    if (sealed.size() < sizeof Magic + NonceSize + TagSize || std::memcmp(sealed.data(), Magic, sizeof Magic) != 0)
        return false;
    SecretBytes key;
    if (sodium_init() < 0 || !readKey(keyPath(dataFolder), key))
        return false;
    const unsigned char *nonce = sealed.data() + sizeof Magic;
    const std::size_t cipherSize = sealed.size() - sizeof Magic - NonceSize;
    // Decrypted apart from plain, which stays empty unless the tag proves right.
    SecretBytes opened(cipherSize - TagSize);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &length, nullptr, nonce + NonceSize, cipherSize,
                                                   reinterpret_cast<const unsigned char *>(Label), sizeof Label - 1,
                                                   nonce, key.data())
        != 0)
        return false;
    plain.resize(std::size_t(length));
    if (length > 0)
        std::memcpy(plain.data(), opened.data(), std::size_t(length));
    return true;
}

} // namespace VaultMobile::Platform
