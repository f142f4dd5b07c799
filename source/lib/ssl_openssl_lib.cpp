/*
 * Loads the OpenSSL shared libraries on first use and exposes their entry points through thin
 * wrappers that return a neutral default when the library or the symbol is absent. Two X-macro
 * lists name each symbol with an optional alternate name, and they expand into the Entry enum and
 * the cBindings table, whose shared indices address gEntries. InitSSLInterface binds everything
 * once under the SSLCS mutex and then publishes gLoaded. Every wrapper goes through Bound, so
 * whichever wrapper is called first loads the libraries. SslOpenSslLibStartup must run before any
 * loading can happen, and SslOpenSslLibShutdown unloads the libraries and removes the mutex.
 */
#include <tolvex/ssl_openssl_lib.h>

#include "internal/tolvexsock_platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace tolvex {

// Shared-object names tried by InitSSLInterface: the versioned libssl first and the unversioned
// one only if that fails; the crypto library has a single name, and both libraries must load.
std::string DLLSSLName = "libssl.so.3";
std::string DLLSSLName2 = "libssl.so";
std::string DLLUtilName = "libcrypto.so.3";

// Handles of the loaded libraries, null while unloaded; SSLLibFile and SSLUtilFile hold the paths
// the platform reports for them once binding is done.
TLibHandle SSLLibHandle = nullptr;
TLibHandle SSLUtilHandle = nullptr;
std::string SSLLibFile;
std::string SSLUtilFile;

namespace {

// Every entry point, with the library that exports it. The second name is
// looked up when the first is missing: OpenSSL 1.1 and 3 turned several of
// the old names into macros over a function with the same signature, and
// "SK_X509_POP_FREE" (never exported) is the macro over OPENSSL_sk_pop_free,
// without which the certificate stacks of PKCS#12 bundles would leak.
// Names whose replacement takes other arguments (SSL_library_init and
// friends, X509_NAME_hash) have their replacement bound as an entry of its
// own, called through an adapter in the wrapper.
#define TOLVEX_SSL_ENTRIES(X)                                      \
  X(SSL_get_error, nullptr)                                        \
  X(SSL_library_init, nullptr)                                     \
  X(SSL_load_error_strings, nullptr)                               \
  X(SSL_CTX_set_cipher_list, nullptr)                              \
  X(SSL_CTX_new, nullptr)                                          \
  X(SSL_CTX_free, nullptr)                                         \
  X(SSL_set_fd, nullptr)                                           \
  X(SSLv2_method, nullptr)                                         \
  X(SSLv3_method, nullptr)                                         \
  X(TLSv1_method, nullptr)                                         \
  X(SSLv23_method, "TLS_method")                                   \
  X(SSL_CTX_use_PrivateKey, nullptr)                               \
  X(SSL_CTX_use_PrivateKey_ASN1, nullptr)                          \
  X(SSL_CTX_use_RSAPrivateKey_file, "SSL_CTX_use_PrivateKey_file") \
  X(SSL_CTX_use_certificate, nullptr)                              \
  X(SSL_CTX_use_certificate_ASN1, nullptr)                         \
  X(SSL_CTX_use_certificate_file, nullptr)                         \
  X(SSL_CTX_use_certificate_chain_file, nullptr)                   \
  X(SSL_CTX_set_default_passwd_cb, nullptr)                        \
  X(SSL_CTX_set_default_passwd_cb_userdata, nullptr)               \
  X(SSL_CTX_load_verify_locations, nullptr)                        \
  X(SSL_new, nullptr)                                              \
  X(SSL_free, nullptr)                                             \
  X(SSL_accept, nullptr)                                           \
  X(SSL_connect, nullptr)                                          \
  X(SSL_shutdown, nullptr)                                         \
  X(SSL_read, nullptr)                                             \
  X(SSL_write, nullptr)                                            \
  X(SSL_pending, nullptr)                                          \
  X(SSL_get_peer_certificate, "SSL_get1_peer_certificate")         \
  X(SSL_get_version, nullptr)                                      \
  X(SSL_CTX_set_verify, nullptr)                                   \
  X(SSL_get_current_cipher, nullptr)                               \
  X(SSL_CIPHER_get_name, nullptr)                                  \
  X(SSL_CIPHER_get_bits, nullptr)                                  \
  X(SSL_get_verify_result, nullptr)                                \
  X(SSL_ctrl, nullptr)                                             \
  X(OPENSSL_init_ssl, nullptr)                                     \
  X(SSL_CTX_set_default_verify_paths, nullptr)                     \
  X(SSL_set1_host, nullptr)                                        \
  X(SSL_get0_param, nullptr)                                       \
  X(SSL_get1_session, nullptr)                                     \
  X(SSL_set_session, nullptr)                                      \
  X(SSL_SESSION_free, nullptr)                                     \
  X(SSL_SESSION_is_resumable, nullptr)                             \
  X(SSL_session_reused, nullptr)                                   \
  X(SSL_has_pending, nullptr)                                      \
  X(SSL_set_default_read_buffer_len, nullptr)                      \
  X(SSL_CTX_ctrl, nullptr)

// Entries in this list resolve in the crypto library; InitSSLInterface tells the two lists apart
// by their position relative to e_SslEnd.
#define TOLVEX_CRYPTO_ENTRIES(X)                \
  X(X509_new, nullptr)                          \
  X(X509_free, nullptr)                         \
  X(X509_NAME_oneline, nullptr)                 \
  X(X509_get_subject_name, nullptr)             \
  X(X509_get_issuer_name, nullptr)              \
  X(X509_NAME_hash, nullptr)                    \
  X(X509_digest, nullptr)                       \
  X(X509_print, nullptr)                        \
  X(X509_set_version, nullptr)                  \
  X(X509_set_pubkey, nullptr)                   \
  X(X509_set_issuer_name, nullptr)              \
  X(X509_NAME_add_entry_by_txt, nullptr)        \
  X(X509_sign, nullptr)                         \
  X(X509_gmtime_adj, nullptr)                   \
  X(X509_set_notBefore, "X509_set1_notBefore")  \
  X(X509_set_notAfter, "X509_set1_notAfter")    \
  X(X509_get_serialNumber, nullptr)             \
  X(EVP_PKEY_new, nullptr)                      \
  X(EVP_PKEY_free, nullptr)                     \
  X(EVP_PKEY_assign, nullptr)                   \
  X(EVP_cleanup, nullptr)                       \
  X(EVP_get_digestbyname, nullptr)              \
  X(SSLeay_version, "OpenSSL_version")          \
  X(ERR_error_string_n, nullptr)                \
  X(ERR_get_error, nullptr)                     \
  X(ERR_clear_error, nullptr)                   \
  X(ERR_remove_state, nullptr)                  \
  X(OPENSSL_add_all_algorithms_noconf, nullptr) \
  X(CRYPTO_cleanup_all_ex_data, nullptr)        \
  X(RAND_screen, nullptr)                       \
  X(BIO_new, nullptr)                           \
  X(BIO_free_all, nullptr)                      \
  X(BIO_s_mem, nullptr)                         \
  X(BIO_ctrl_pending, nullptr)                  \
  X(BIO_read, nullptr)                          \
  X(BIO_write, nullptr)                         \
  X(d2i_PKCS12_bio, nullptr)                    \
  X(PKCS12_parse, nullptr)                      \
  X(PKCS12_free, nullptr)                       \
  X(RSA_generate_key, nullptr)                  \
  X(RSA_free, nullptr)                          \
  X(ASN1_UTCTIME_new, nullptr)                  \
  X(ASN1_UTCTIME_free, nullptr)                 \
  X(ASN1_INTEGER_set, nullptr)                  \
  X(ASN1_INTEGER_get, nullptr)                  \
  X(i2d_X509_bio, nullptr)                      \
  X(SK_X509_POP_FREE, "OPENSSL_sk_pop_free")    \
  X(i2d_PrivateKey_bio, nullptr)                \
  X(CRYPTO_num_locks, nullptr)                  \
  X(CRYPTO_set_locking_callback, nullptr)       \
  X(OPENSSL_init_crypto, nullptr)               \
  X(X509_NAME_hash_ex, nullptr)                 \
  X(X509_VERIFY_PARAM_set1_ip_asc, nullptr)     \
  X(X509_verify_cert_error_string, nullptr)

// One enumerator per entry, in list order; e_SslEnd sits between the lists so an index below it
// belongs to the SSL library and one above it to the crypto library, and e_Count sizes both
// tables.
enum Entry : int {
#define TOLVEX_ENUM(name, alt) e_##name,
  TOLVEX_SSL_ENTRIES(TOLVEX_ENUM) e_SslEnd,
  TOLVEX_CRYPTO_ENTRIES(TOLVEX_ENUM) e_Count
#undef TOLVEX_ENUM
};

// A symbol name and its optional alternate, null when there is none.
struct Binding {
  const char* name;
  const char* alt;
};

// Index e of the table is entry e; e_SslEnd is a placeholder.
constexpr Binding cBindings[] = {
#define TOLVEX_BIND(name, alt) {#name, alt},
    TOLVEX_SSL_ENTRIES(TOLVEX_BIND){nullptr, nullptr}, TOLVEX_CRYPTO_ENTRIES(TOLVEX_BIND)
#undef TOLVEX_BIND
};
// Keeps the table and the enum the same length, so a list that grows or is reordered fails to
// compile instead of shifting every index.
static_assert(std::size(cBindings) == e_Count);

// OpenSSL 1.1+ flags of OPENSSL_init_ssl / OPENSSL_init_crypto.
constexpr uint64_t cInitLoadCryptoStrings = 0x00000002;
// Used by LibraryInit only when the older init functions are not exported; the two cipher and
// digest flags go to OPENSSL_init_crypto and the string flags to OPENSSL_init_ssl.
constexpr uint64_t cInitAddAllCiphers = 0x00000004;
constexpr uint64_t cInitAddAllDigests = 0x00000008;
constexpr uint64_t cInitLoadSslStrings = 0x00200000;

// Resolved addresses indexed by Entry; a slot is null for an unexported symbol, for the e_SslEnd
// placeholder, and for every entry after DestroySSLInterface.
std::array<void*, e_Count> gEntries{};
// Set only after every entry is bound (release), read without the lock
// (acquire) on the fast path.
std::atomic<bool> gLoaded{false};
// Guards loading and unloading; it exists only between SslOpenSslLibStartup and
// SslOpenSslLibShutdown, and InitSSLInterface refuses to load without it.
std::unique_ptr<std::mutex> SSLCS;
// The gLockCount mutexes that LockingCallback hands out; they are allocated only when the library
// exports both locking entries.
std::unique_ptr<std::mutex[]> gLocks;
int gLockCount = 0;

extern "C" {
// OpenSSL's locking callback (releases up to 1.0.2): bit 0 of mode asks
// for the lock, otherwise it is released.
static void LockingCallback(int Mode, int N, const char* /*file*/, int /*line*/) {
  // An index outside the allocated array is ignored, so a zero count from CRYPTO_num_locks turns
  // every call into a no-op.
  if (N < 0 || N >= gLockCount) return;
  if (Mode & 1) {
    gLocks[static_cast<size_t>(N)].lock();
  } else {
    gLocks[static_cast<size_t>(N)].unlock();
  }
}
}

// A raw lookup that loads nothing: the caller must already know that InitSSLInterface succeeded,
// and the result is null for an unbound entry.
template <typename Fn>
Fn Get(Entry E) {
  return reinterpret_cast<Fn>(gEntries[static_cast<size_t>(E)]);
}

// The entry point, or null when the libraries cannot be loaded or do not
// export it. Every wrapper starts here.
template <typename Fn>
Fn Bound(Entry E) {
  // Loading happens here on first use, so any wrapper may be the one that binds the libraries.
  if (!InitSSLInterface()) return nullptr;
  return Get<Fn>(E);
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// peer has gone and would end the process: every session call runs under
// platform::TSigPipeGuard, and fails with EPIPE like any other broken
// connection instead.

std::string FromCStr(const char* P) { return P ? std::string(P) : std::string(); }
// Maps an empty string to null, so OpenSSL sees an absent argument, such as no CA path or no
// password, rather than a pointer to an empty string.
const char* CStrOrNull(const std::string& S) { return S.empty() ? nullptr : S.c_str(); }
// A count the library may write or read, never past the caller's buffer.
int32_t Clamp(int32_t Len, const std::string& Buf) {
  // A negative length passes through unchanged for the library to reject; otherwise the result is
  // the smaller of Len and the buffer size, so Len 2000 with a 1200-byte Buf gives 1200.
  if (Len < 0) return Len;
  return static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(Len), Buf.size()));
}

// Runs under SSLCS while loading, and only for libraries that still export the locking API.
void SetupLocks() {
  using FnNumLocks = int (*)();
  using FnSetLocking = void (*)(void (*)(int, int, const char*, int));
  // A non-positive count leaves an empty array and gLockCount at 0, which LockingCallback then
  // treats as out of range.
  const int n = Get<FnNumLocks>(e_CRYPTO_num_locks)();
  gLockCount = n > 0 ? n : 0;
  gLocks = std::make_unique<std::mutex[]>(static_cast<size_t>(gLockCount));
  // The callback is installed only after the array exists, so OpenSSL cannot call into a table
  // that is not yet allocated.
  Get<FnSetLocking>(e_CRYPTO_set_locking_callback)(LockingCallback);
}

void ReleaseLocks() {
  using FnSetLocking = void (*)(void (*)(int, int, const char*, int));
  // The callback is unhooked before the mutexes are freed, so no later OpenSSL call can reach a
  // destroyed lock.
  Get<FnSetLocking>(e_CRYPTO_set_locking_callback)(nullptr);
  gLocks.reset();
  gLockCount = 0;
}

// Both entries must be present; when either is null, no lock table is built and no callback is
// installed.
bool HaveLocking() { return gEntries[e_CRYPTO_num_locks] && gEntries[e_CRYPTO_set_locking_callback]; }

void LibraryInit() {
  using FnVoid = void (*)();
  using FnInt = int (*)();
  using FnInit = int (*)(uint64_t, const void*);
  // Each step uses the old entry point when it is exported and the OPENSSL_init_* replacement
  // otherwise; on a library with only the replacement, OPENSSL_init_ssl runs once with no flags
  // and once more with the string flags.
  if (gEntries[e_SSL_library_init]) {
    Get<FnInt>(e_SSL_library_init)();
  } else if (gEntries[e_OPENSSL_init_ssl]) {
    Get<FnInit>(e_OPENSSL_init_ssl)(0, nullptr);
  }
  if (gEntries[e_SSL_load_error_strings]) {
    Get<FnVoid>(e_SSL_load_error_strings)();
  } else if (gEntries[e_OPENSSL_init_ssl]) {
    Get<FnInit>(e_OPENSSL_init_ssl)(cInitLoadSslStrings | cInitLoadCryptoStrings, nullptr);
  }
  if (gEntries[e_OPENSSL_add_all_algorithms_noconf]) {
    Get<FnVoid>(e_OPENSSL_add_all_algorithms_noconf)();
  } else if (gEntries[e_OPENSSL_init_crypto]) {
    Get<FnInit>(e_OPENSSL_init_crypto)(cInitAddAllCiphers | cInitAddAllDigests, nullptr);
  }
  // RAND_screen is called only where it is exported; otherwise this step is skipped.
  if (gEntries[e_RAND_screen]) Get<FnVoid>(e_RAND_screen)();
}

}  // namespace

bool InitSSLInterface() {
  // Fast path: once gLoaded is published, the entries are visible without taking the lock.
  if (gLoaded.load(std::memory_order_acquire)) return true;
  if (!SSLCS) return false;  // module not started (or already finalised)
  std::lock_guard<std::mutex> lock(*SSLCS);
  // Checked again under the lock, so two threads racing past the fast path bind the libraries only
  // once.
  if (gLoaded.load(std::memory_order_relaxed)) return true;

  SSLLibHandle = platform::LoadLib(DLLSSLName);
  SSLUtilHandle = platform::LoadLib(DLLUtilName);
  // The unversioned libssl name is tried only when the versioned one fails to load; the crypto
  // library has no such fallback.
  if (!SSLLibHandle) SSLLibHandle = platform::LoadLib(DLLSSLName2);
  // If one library loads but the other does not, the loaded one is released and the call fails;
  // gLoaded stays false, so a later call tries again.
  if (!SSLLibHandle || !SSLUtilHandle) {
    platform::FreeLib(SSLLibHandle);
    platform::FreeLib(SSLUtilHandle);
    SSLLibHandle = nullptr;
    SSLUtilHandle = nullptr;
    return false;
  }

  // An unexported symbol is stored as null instead of failing the load; its wrapper then returns a
  // default, and LibraryInit chooses between old and new entry points by which of them are
  // non-null.
  for (int e = 0; e < e_Count; ++e) {
    const Binding& b = cBindings[e];
    // Skips the e_SslEnd placeholder, whose name is null.
    if (!b.name) continue;
    TLibHandle lib = e < e_SslEnd ? SSLLibHandle : SSLUtilHandle;
    void* p = platform::LibSymbol(lib, b.name);
    // Falls back to the alternate name, for example TLS_method when SSLv23_method is not exported.
    if (!p) p = platform::LibSymbol(lib, b.alt);
    gEntries[static_cast<size_t>(e)] = p;
  }
  SSLLibFile = platform::LibPath(SSLLibHandle);
  SSLUtilFile = platform::LibPath(SSLUtilHandle);

  // Initialisation runs before gLoaded is published, so no caller on the fast path can reach an
  // uninitialised library.
  LibraryInit();
  if (HaveLocking()) SetupLocks();
  // This release store pairs with the acquire on the fast path, which makes every write to
  // gEntries visible to readers that skip the lock.
  gLoaded.store(true, std::memory_order_release);
  return true;
}

bool DestroySSLInterface() {
  // Without the mutex nothing can have been loaded, either because startup never ran or because
  // shutdown already did, so the call just reports success.
  if (!SSLCS) return true;
  std::lock_guard<std::mutex> lock(*SSLCS);
  // Library cleanup runs only if loading finished; the handles and the entry table are reset in
  // every case.
  if (gLoaded.load(std::memory_order_relaxed)) {
    using FnVoid = void (*)();
    using FnRemoveState = void (*)(unsigned long);
    // The locks are released first, while the entry pointers are still valid.
    if (HaveLocking()) ReleaseLocks();
    if (gEntries[e_EVP_cleanup]) Get<FnVoid>(e_EVP_cleanup)();
    if (gEntries[e_CRYPTO_cleanup_all_ex_data]) Get<FnVoid>(e_CRYPTO_cleanup_all_ex_data)();
    if (gEntries[e_ERR_remove_state]) Get<FnRemoveState>(e_ERR_remove_state)(0);
  }
  // gLoaded is cleared before the libraries are unloaded and the entries nulled, so a later
  // InitSSLInterface binds everything from scratch.
  gLoaded.store(false, std::memory_order_release);
  platform::FreeLib(SSLLibHandle);
  platform::FreeLib(SSLUtilHandle);
  SSLLibHandle = nullptr;
  SSLUtilHandle = nullptr;
  gEntries.fill(nullptr);
  return true;
}

// Only reports the state; unlike InitSSLInterface it never triggers a load.
bool IsSSLloaded() { return gLoaded.load(std::memory_order_acquire); }

void SslOpenSslLibStartup() {
  // Calling this more than once is harmless, and it must run before any wrapper can load the
  // libraries.
  if (!SSLCS) SSLCS = std::make_unique<std::mutex>();
}

void SslOpenSslLibShutdown() {
  if (!SSLCS) return;
  // Unloads first and then drops the mutex; after that InitSSLInterface returns false and every
  // wrapper returns its default.
  DestroySSLInterface();
  SSLCS.reset();
}

// --- SSL library

int32_t SslGetError(PSSL S, int32_t RetCode) {
  // Reports SSL_ERROR_SSL, OpenSSL's generic fatal error code, when the library is unavailable.
  auto f = Bound<int (*)(PSSL, int)>(e_SSL_get_error);
  return f ? f(S, RetCode) : SSL_ERROR_SSL;
}

int32_t SslCtxSetCipherList(PSSL_CTX Arg0, const std::string& Str) {
  auto f = Bound<int (*)(PSSL_CTX, const char*)>(e_SSL_CTX_set_cipher_list);
  // Returns 0, OpenSSL's failure value for these calls, when unbound; the context setters below
  // use the same convention.
  return f ? f(Arg0, Str.c_str()) : 0;
}

PSSL_CTX SslCtxNew(PSSL_METHOD Meth) {
  auto f = Bound<PSSL_CTX (*)(PSSL_METHOD)>(e_SSL_CTX_new);
  return f ? f(Meth) : nullptr;
}

void SslCtxFree(PSSL_CTX Arg0) {
  auto f = Bound<void (*)(PSSL_CTX)>(e_SSL_CTX_free);
  if (f) f(Arg0);
}

int32_t SslSetFd(PSSL S, int32_t Fd) {
  auto f = Bound<int (*)(PSSL, int)>(e_SSL_set_fd);
  return f ? f(S, Fd) : 0;
}

// Each method getter returns null when its entry is unbound, and SslCtxNew also returns null in
// that case.
PSSL_METHOD SslMethodV2() {
  auto f = Bound<PSSL_METHOD (*)()>(e_SSLv2_method);
  return f ? f() : nullptr;
}

PSSL_METHOD SslMethodV3() {
  auto f = Bound<PSSL_METHOD (*)()>(e_SSLv3_method);
  return f ? f() : nullptr;
}

PSSL_METHOD SslMethodTLSV1() {
  auto f = Bound<PSSL_METHOD (*)()>(e_TLSv1_method);
  return f ? f() : nullptr;
}

PSSL_METHOD SslMethodV23() {
  auto f = Bound<PSSL_METHOD (*)()>(e_SSLv23_method);
  return f ? f() : nullptr;
}

int32_t SslCtxUsePrivateKey(PSSL_CTX Ctx, PEVP_PKEY Pkey) {
  auto f = Bound<int (*)(PSSL_CTX, PEVP_PKEY)>(e_SSL_CTX_use_PrivateKey);
  return f ? f(Ctx, Pkey) : 0;
}

int32_t SslCtxUsePrivateKeyASN1(int32_t Pk, PSSL_CTX Ctx, const std::string& D, int32_t Len) {
  // The arguments follow OpenSSL's order, key type first; an empty D passes a null pointer with
  // length 0.
  auto f = Bound<int (*)(int, PSSL_CTX, const unsigned char*, long)>(e_SSL_CTX_use_PrivateKey_ASN1);
  if (!f) return 0;
  return f(Pk, Ctx, reinterpret_cast<const unsigned char*>(CStrOrNull(D)), Clamp(Len, D));
}

int32_t SslCtxUsePrivateKeyFile(PSSL_CTX Ctx, const std::string& File, int32_t Type) {
  // Bound to SSL_CTX_use_PrivateKey_file when the RSA-specific name is not exported; both take the
  // same arguments.
  auto f = Bound<int (*)(PSSL_CTX, const char*, int)>(e_SSL_CTX_use_RSAPrivateKey_file);
  return f ? f(Ctx, File.c_str(), Type) : 0;
}

int32_t SslCtxUseCertificate(PSSL_CTX Ctx, PX509 X) {
  auto f = Bound<int (*)(PSSL_CTX, PX509)>(e_SSL_CTX_use_certificate);
  return f ? f(Ctx, X) : 0;
}

// As in OpenSSL's signature, the length comes before the data here, and it is clamped to the size
// of D.
int32_t SslCtxUseCertificateASN1(PSSL_CTX Ctx, int32_t Len, const std::string& D) {
  auto f = Bound<int (*)(PSSL_CTX, int, const unsigned char*)>(e_SSL_CTX_use_certificate_ASN1);
  if (!f) return 0;
  return f(Ctx, Clamp(Len, D), reinterpret_cast<const unsigned char*>(CStrOrNull(D)));
}

int32_t SslCtxUseCertificateFile(PSSL_CTX Ctx, const std::string& File, int32_t Type) {
  auto f = Bound<int (*)(PSSL_CTX, const char*, int)>(e_SSL_CTX_use_certificate_file);
  return f ? f(Ctx, File.c_str(), Type) : 0;
}

int32_t SslCtxUseCertificateChainFile(PSSL_CTX Ctx, const std::string& File) {
  auto f = Bound<int (*)(PSSL_CTX, const char*)>(e_SSL_CTX_use_certificate_chain_file);
  return f ? f(Ctx, File.c_str()) : 0;
}

void SslCtxSetDefaultPasswdCb(PSSL_CTX Ctx, TPemPasswordCb Cb) {
  auto f = Bound<void (*)(PSSL_CTX, TPemPasswordCb)>(e_SSL_CTX_set_default_passwd_cb);
  if (f) f(Ctx, Cb);
}

void SslCtxSetDefaultPasswdCbUserdata(PSSL_CTX Ctx, void* U) {
  auto f = Bound<void (*)(PSSL_CTX, void*)>(e_SSL_CTX_set_default_passwd_cb_userdata);
  if (f) f(Ctx, U);
}

// An empty CAfile or CApath becomes null, which tells OpenSSL not to use that location.
int32_t SslCtxLoadVerifyLocations(PSSL_CTX Ctx, const std::string& CAfile, const std::string& CApath) {
  auto f = Bound<int (*)(PSSL_CTX, const char*, const char*)>(e_SSL_CTX_load_verify_locations);
  return f ? f(Ctx, CStrOrNull(CAfile), CStrOrNull(CApath)) : 0;
}

PSSL SslNew(PSSL_CTX Ctx) {
  auto f = Bound<PSSL (*)(PSSL_CTX)>(e_SSL_new);
  return f ? f(Ctx) : nullptr;
}

void SslFree(PSSL Ssl) {
  auto f = Bound<void (*)(PSSL)>(e_SSL_free);
  if (f) f(Ssl);
}

int32_t SslAccept(PSSL Ssl) {
  auto f = Bound<int (*)(PSSL)>(e_SSL_accept);
  // Returns -1, the failure value of OpenSSL's handshake calls, when the entry is unbound; the
  // shutdown, read and write wrappers below do the same.
  if (!f) return -1;
  platform::TSigPipeGuard guard;
  return f(Ssl);
}

int32_t SslConnect(PSSL Ssl) {
  auto f = Bound<int (*)(PSSL)>(e_SSL_connect);
  if (!f) return -1;
  platform::TSigPipeGuard guard;
  return f(Ssl);
}

int32_t SslShutdown(PSSL Ssl) {
  auto f = Bound<int (*)(PSSL)>(e_SSL_shutdown);
  if (!f) return -1;
  platform::TSigPipeGuard guard;
  return f(Ssl);
}

int32_t SslRead(PSSL Ssl, void* Buf, int32_t Num) {
  auto f = Bound<int (*)(PSSL, void*, int)>(e_SSL_read);
  if (!f) return -1;
  platform::TSigPipeGuard guard;  // a read may answer the peer (alerts, key updates)
  return f(Ssl, Buf, Num);
}

int32_t SslWrite(PSSL Ssl, const void* Buf, int32_t Num) {
  auto f = Bound<int (*)(PSSL, const void*, int)>(e_SSL_write);
  if (!f) return -1;
  platform::TSigPipeGuard guard;
  return f(Ssl, Buf, Num);
}

// Returns 0 when unbound, the same as having no buffered record data.
int32_t SslPending(PSSL Ssl) {
  auto f = Bound<int (*)(PSSL)>(e_SSL_pending);
  return f ? f(Ssl) : 0;
}

std::string SslGetVersion(PSSL Ssl) {
  auto f = Bound<const char* (*)(PSSL)>(e_SSL_get_version);
  return f ? FromCStr(f(Ssl)) : std::string();
}

// Either bound name returns a certificate reference that the caller releases with X509Free.
PX509 SslGetPeerCertificate(PSSL Ssl) {
  auto f = Bound<PX509 (*)(PSSL)>(e_SSL_get_peer_certificate);
  return f ? f(Ssl) : nullptr;
}

void SslCtxSetVerify(PSSL_CTX Ctx, int32_t Mode, TSslVerifyCb Cb) {
  auto f = Bound<void (*)(PSSL_CTX, int, TSslVerifyCb)>(e_SSL_CTX_set_verify);
  if (f) f(Ctx, Mode, Cb);
}

PSSL_CIPHER SSLGetCurrentCipher(PSSL S) {
  auto f = Bound<PSSL_CIPHER (*)(PSSL)>(e_SSL_get_current_cipher);
  return f ? f(S) : nullptr;
}

std::string SSLCipherGetName(PSSL_CIPHER C) {
  auto f = Bound<const char* (*)(PSSL_CIPHER)>(e_SSL_CIPHER_get_name);
  return f ? FromCStr(f(C)) : std::string();
}

int32_t SSLCipherGetBits(PSSL_CIPHER C, int32_t& AlgBits) {
  auto f = Bound<int (*)(PSSL_CIPHER, int*)>(e_SSL_CIPHER_get_bits);
  if (!f) return 0;
  // AlgBits is written only when the entry is bound; otherwise it keeps its old value and the
  // result is 0.
  int alg = 0;
  const int bits = f(C, &alg);
  AlgBits = alg;
  return bits;
}

int32_t SSLGetVerifyResult(PSSL Ssl) {
  auto f = Bound<long (*)(PSSL)>(e_SSL_get_verify_result);
  // An unavailable library yields a nonzero verification error, so the result is never X509_V_OK.
  return f ? static_cast<int32_t>(f(Ssl)) : X509_V_ERR_APPLICATION_VERIFICATION;
}

int32_t SSLCtrl(PSSL Ssl, int32_t Cmd, int32_t Larg, void* Parg) {
  auto f = Bound<long (*)(PSSL, int, long, void*)>(e_SSL_ctrl);
  return f ? static_cast<int32_t>(f(Ssl, Cmd, Larg, Parg)) : X509_V_ERR_APPLICATION_VERIFICATION;
}

int32_t SslCtxCtrl(PSSL_CTX Ctx, int32_t Cmd, int32_t Larg, void* Parg) {
  auto f = Bound<long (*)(PSSL_CTX, int, long, void*)>(e_SSL_CTX_ctrl);
  return f ? static_cast<int32_t>(f(Ctx, Cmd, Larg, Parg)) : 0;
}

// Returns 0 when unbound, so loading the default trust store is reported as failed.
int32_t SslCtxSetDefaultVerifyPaths(PSSL_CTX Ctx) {
  auto f = Bound<int (*)(PSSL_CTX)>(e_SSL_CTX_set_default_verify_paths);
  return f ? f(Ctx) : 0;
}

int32_t SslSet1Host(PSSL S, const std::string& Hostname) {
  auto f = Bound<int (*)(PSSL, const char*)>(e_SSL_set1_host);
  return f ? f(S, Hostname.c_str()) : 0;
}

PX509_VERIFY_PARAM SslGet0Param(PSSL S) {
  auto f = Bound<PX509_VERIFY_PARAM (*)(PSSL)>(e_SSL_get0_param);
  return f ? f(S) : nullptr;
}

// The returned session holds a reference that the caller releases with SslSessionFree; the result
// is null when the entry is unbound or there is no session.
PSSL_SESSION SslGet1Session(PSSL S) {
  auto f = Bound<PSSL_SESSION (*)(PSSL)>(e_SSL_get1_session);
  return f ? f(S) : nullptr;
}

int32_t SslSetSession(PSSL S, PSSL_SESSION Session) {
  auto f = Bound<int (*)(PSSL, PSSL_SESSION)>(e_SSL_set_session);
  return f ? f(S, Session) : 0;
}

void SslSessionFree(PSSL_SESSION Session) {
  auto f = Bound<void (*)(PSSL_SESSION)>(e_SSL_SESSION_free);
  if (f) f(Session);
}

int32_t SslSessionIsResumable(PSSL_SESSION Session) {
  auto f = Bound<int (*)(PSSL_SESSION)>(e_SSL_SESSION_is_resumable);
  return f ? f(Session) : 0;
}

int32_t SslSessionReused(PSSL S) {
  auto f = Bound<int (*)(PSSL)>(e_SSL_session_reused);
  return f ? f(S) : 0;
}

int32_t SslHasPending(PSSL S) {
  auto f = Bound<int (*)(PSSL)>(e_SSL_has_pending);
  return f ? f(S) : 0;
}

void SslSetDefaultReadBufferLen(PSSL S, size_t Len) {
  auto f = Bound<void (*)(PSSL, size_t)>(e_SSL_set_default_read_buffer_len);
  if (f) f(S, Len);
}

// --- Crypto library

PX509 X509New() {
  // Like the other constructors here, returns null when the library cannot be loaded.
  auto f = Bound<PX509 (*)()>(e_X509_new);
  return f ? f() : nullptr;
}

void X509Free(PX509 X) {
  auto f = Bound<void (*)(PX509)>(e_X509_free);
  if (f) f(X);
}

std::string X509NameOneline(PX509_NAME A, std::string& Buf, int32_t Size) {
  auto f = Bound<char* (*)(PX509_NAME, char*, int)>(e_X509_NAME_oneline);
  if (!f) return {};
  // Writes into Buf's own storage, at most the smaller of Size and the size of Buf (a negative
  // value is raised to 0), and returns a copy up to the terminator, so Buf must be sized
  // beforehand.
  return FromCStr(f(A, Buf.data(), std::max(0, Clamp(Size, Buf))));
}

PX509_NAME X509GetSubjectName(PX509 A) {
  auto f = Bound<PX509_NAME (*)(PX509)>(e_X509_get_subject_name);
  return f ? f(A) : nullptr;
}

PX509_NAME X509GetIssuerName(PX509 A) {
  auto f = Bound<PX509_NAME (*)(PX509)>(e_X509_get_issuer_name);
  return f ? f(A) : nullptr;
}

uint32_t X509NameHash(PX509_NAME X) {
  // Loads the libraries directly rather than through Bound, because two entries are tried in turn.
  if (!InitSSLInterface()) return 0;
  // The single-argument X509_NAME_hash is used wherever it is exported.
  if (auto f = Get<unsigned long (*)(PX509_NAME)>(e_X509_NAME_hash)) {
    return static_cast<uint32_t>(f(X));
  }
  // OpenSSL 3's variant, called with no library context and no property query; when it reports
  // failure (ok is 0) the result is 0.
  if (auto f = Get<unsigned long (*)(PX509_NAME, void*, const char*, int*)>(e_X509_NAME_hash_ex)) {
    int ok = 0;
    const unsigned long h = f(X, nullptr, nullptr, &ok);
    return ok ? static_cast<uint32_t>(h) : 0;
  }
  // Returns 0 when neither entry exists, the same value as a failed hash.
  return 0;
}

int32_t X509Digest(PX509 Data, PEVP_MD Type, std::string& Md, int32_t& Len) {
  auto f = Bound<int (*)(PX509, PEVP_MD, unsigned char*, unsigned int*)>(e_X509_digest);
  if (!f) return 0;
  // The library writes up to its own maximum (64 bytes for SHA-512); digest
  // into a buffer of that size and hand out only what fits the caller's.
  unsigned char out[64];
  unsigned int n = 0;
  const int r = f(Data, Type, out, &n);
  // Fails with Len 0 when the digest fails or is longer than Md, so a 16-byte MD5 digest needs an
  // Md of at least 16 bytes; Md keeps its size either way, and bytes past n are left untouched.
  if (r <= 0 || n > sizeof out || n > Md.size()) {
    Len = 0;
    return 0;
  }
  std::memcpy(Md.data(), out, n);
  Len = static_cast<int32_t>(n);
  return r;
}

int32_t X509print(PBIO B, PX509 A) {
  auto f = Bound<int (*)(PBIO, PX509)>(e_X509_print);
  return f ? f(B, A) : 0;
}

int32_t X509SetVersion(PX509 X, int32_t Version) {
  auto f = Bound<int (*)(PX509, long)>(e_X509_set_version);
  return f ? f(X, Version) : 0;
}

int32_t X509SetPubkey(PX509 X, PEVP_PKEY Pkey) {
  auto f = Bound<int (*)(PX509, PEVP_PKEY)>(e_X509_set_pubkey);
  return f ? f(X, Pkey) : 0;
}

int32_t X509SetIssuerName(PX509 X, PX509_NAME Name) {
  auto f = Bound<int (*)(PX509, PX509_NAME)>(e_X509_set_issuer_name);
  return f ? f(X, Name) : 0;
}

int32_t X509NameAddEntryByTxt(PX509_NAME Name, const std::string& Field, int32_t Type, const std::string& Bytes,
                              int32_t Len, int32_t Loc, int32_t Set) {
  auto f =
      Bound<int (*)(PX509_NAME, const char*, int, const unsigned char*, int, int, int)>(e_X509_NAME_add_entry_by_txt);
  if (!f) return 0;
  // Bytes is passed even when empty, with Len clamped to its size.
  return f(Name, Field.c_str(), Type, reinterpret_cast<const unsigned char*>(Bytes.c_str()), Clamp(Len, Bytes), Loc,
           Set);
}

int32_t X509Sign(PX509 X, PEVP_PKEY Pkey, PEVP_MD Md) {
  auto f = Bound<int (*)(PX509, PEVP_PKEY, PEVP_MD)>(e_X509_sign);
  return f ? f(X, Pkey, Md) : 0;
}

PASN1_UTCTIME X509GmtimeAdj(PASN1_UTCTIME S, int32_t Adj) {
  // Sets S to the current time plus Adj seconds and returns it, or returns null when unbound.
  auto f = Bound<PASN1_UTCTIME (*)(PASN1_UTCTIME, long)>(e_X509_gmtime_adj);
  return f ? f(S, Adj) : nullptr;
}

int32_t X509SetNotBefore(PX509 X, PASN1_UTCTIME Tm) {
  // Bound to X509_set1_notBefore on libraries where the old name exists only as a macro; the same
  // applies to notAfter below.
  auto f = Bound<int (*)(PX509, PASN1_UTCTIME)>(e_X509_set_notBefore);
  return f ? f(X, Tm) : 0;
}

int32_t X509SetNotAfter(PX509 X, PASN1_UTCTIME Tm) {
  auto f = Bound<int (*)(PX509, PASN1_UTCTIME)>(e_X509_set_notAfter);
  return f ? f(X, Tm) : 0;
}

PASN1_INTEGER X509GetSerialNumber(PX509 X) {
  auto f = Bound<PASN1_INTEGER (*)(PX509)>(e_X509_get_serialNumber);
  return f ? f(X) : nullptr;
}

PEVP_PKEY EvpPkeyNew() {
  auto f = Bound<PEVP_PKEY (*)()>(e_EVP_PKEY_new);
  return f ? f() : nullptr;
}

void EvpPkeyFree(PEVP_PKEY Pk) {
  auto f = Bound<void (*)(PEVP_PKEY)>(e_EVP_PKEY_free);
  if (f) f(Pk);
}

// On success the key takes ownership of Key, as EVP_PKEY_assign defines.
int32_t EvpPkeyAssign(PEVP_PKEY Pkey, int32_t Type, void* Key) {
  auto f = Bound<int (*)(PEVP_PKEY, int, void*)>(e_EVP_PKEY_assign);
  return f ? f(Pkey, Type, Key) : 0;
}

void EVPcleanup() {
  auto f = Bound<void (*)()>(e_EVP_cleanup);
  if (f) f();
}

PEVP_MD EvpGetDigestByName(const std::string& Name) {
  auto f = Bound<PEVP_MD (*)(const char*)>(e_EVP_get_digestbyname);
  return f ? f(Name.c_str()) : nullptr;
}

std::string SSLeayversion(int32_t T) {
  auto f = Bound<const char* (*)(int)>(e_SSLeay_version);
  return f ? FromCStr(f(T)) : std::string();
}

void ErrErrorString(uint32_t E, std::string& Buf, int32_t Len) {
  auto f = Bound<void (*)(unsigned long, char*, size_t)>(e_ERR_error_string_n);
  // Writes at most the smaller of Len and the size of Buf, terminator included, then trims Buf at
  // its first NUL: a 256-char zero-filled Buf that receives a 40-character message ends up 40
  // chars long.
  const int32_t n = Clamp(Len, Buf);
  if (f && n > 0) f(E, Buf.data(), static_cast<size_t>(n));
  const size_t zero = Buf.find('\0');
  if (zero != std::string::npos) Buf.resize(zero);
}

uint32_t ErrGetError() {
  auto f = Bound<unsigned long (*)()>(e_ERR_get_error);
  // Returns 1 when unbound, a nonzero code, so without the library the error queue never appears
  // empty.
  return f ? static_cast<uint32_t>(f()) : 1;
}

void ErrClearError() {
  auto f = Bound<void (*)()>(e_ERR_clear_error);
  if (f) f();
}

void ErrRemoveState(int32_t Pid) {
  auto f = Bound<void (*)(unsigned long)>(e_ERR_remove_state);
  // In OpenSSL's API, a Pid of 0 means the calling thread.
  if (f) f(static_cast<unsigned long>(Pid));
}

void CRYPTOcleanupAllExData() {
  auto f = Bound<void (*)()>(e_CRYPTO_cleanup_all_ex_data);
  if (f) f();
}

PBIO BioNew(PBIO_METHOD B) {
  auto f = Bound<PBIO (*)(PBIO_METHOD)>(e_BIO_new);
  return f ? f(B) : nullptr;
}

void BioFreeAll(PBIO B) {
  auto f = Bound<void (*)(PBIO)>(e_BIO_free_all);
  if (f) f(B);
}

PBIO_METHOD BioSMem() {
  auto f = Bound<PBIO_METHOD (*)()>(e_BIO_s_mem);
  return f ? f() : nullptr;
}

int32_t BioCtrlPending(PBIO B) {
  auto f = Bound<size_t (*)(PBIO)>(e_BIO_ctrl_pending);
  if (!f) return 0;
  const size_t n = f(B);
  // Clamped to INT32_MAX, so a very large pending count cannot wrap to a negative number.
  return static_cast<int32_t>(std::min<size_t>(n, INT32_MAX));
}

int32_t BioRead(PBIO B, std::string& Buf, int32_t Len) {
  auto f = Bound<int (*)(PBIO, void*, int)>(e_BIO_read);
  // Returns -2, BIO_read's own code for an unsupported operation, when unbound; the length is
  // clamped to the size of Buf and never goes below 0.
  return f ? f(B, Buf.data(), std::max(0, Clamp(Len, Buf))) : -2;
}

int32_t BioWrite(PBIO B, const std::string& Buf, int32_t Len) {
  auto f = Bound<int (*)(PBIO, const void*, int)>(e_BIO_write);
  // Uses the same -2 result and the same clamping as BioRead.
  return f ? f(B, Buf.data(), std::max(0, Clamp(Len, Buf))) : -2;
}

PPKCS12 d2iPKCS12bio(PBIO B, PPKCS12* Pkcs12) {
  auto f = Bound<PPKCS12 (*)(PBIO, PPKCS12*)>(e_d2i_PKCS12_bio);
  return f ? f(B, Pkcs12) : nullptr;
}

int32_t PKCS12parse(PPKCS12 P12, const std::string& Pass, PEVP_PKEY& Pkey, PX509& Cert, PSTACK& Ca) {
  auto f = Bound<int (*)(PPKCS12, const char*, PEVP_PKEY*, PX509*, PSTACK*)>(e_PKCS12_parse);
  // An empty Pass is passed as null; on success Pkey, Cert and Ca receive objects the caller
  // frees, with Ca released through SkX509PopFree.
  return f ? f(P12, CStrOrNull(Pass), &Pkey, &Cert, &Ca) : 0;
}

void PKCS12free(PPKCS12 P12) {
  auto f = Bound<void (*)(PPKCS12)>(e_PKCS12_free);
  if (f) f(P12);
}

PRSA RsaGenerateKey(int32_t Bits, int32_t E, TRsaGenCb Callback, void* CbArg) {
  auto f = Bound<PRSA (*)(int, unsigned long, TRsaGenCb, void*)>(e_RSA_generate_key);
  // OpenSSL's one-shot RSA generator; returns null when unbound.
  return f ? f(Bits, static_cast<unsigned long>(E), Callback, CbArg) : nullptr;
}

void RsaFree(PRSA R) {
  auto f = Bound<void (*)(PRSA)>(e_RSA_free);
  if (f) f(R);
}

PASN1_UTCTIME Asn1UtctimeNew() {
  auto f = Bound<PASN1_UTCTIME (*)()>(e_ASN1_UTCTIME_new);
  return f ? f() : nullptr;
}

void Asn1UtctimeFree(PASN1_UTCTIME A) {
  auto f = Bound<void (*)(PASN1_UTCTIME)>(e_ASN1_UTCTIME_free);
  if (f) f(A);
}

int32_t Asn1IntegerSet(PASN1_INTEGER A, int32_t V) {
  auto f = Bound<int (*)(PASN1_INTEGER, long)>(e_ASN1_INTEGER_set);
  return f ? f(A, V) : 0;
}

int32_t Asn1IntegerGet(PASN1_INTEGER A) {
  auto f = Bound<long (*)(PASN1_INTEGER)>(e_ASN1_INTEGER_get);
  return f ? static_cast<int32_t>(f(A)) : 0;
}

int32_t i2dX509bio(PBIO B, PX509 X) {
  auto f = Bound<int (*)(PBIO, PX509)>(e_i2d_X509_bio);
  return f ? f(B, X) : 0;
}

int32_t i2dPrivateKeyBio(PBIO B, PEVP_PKEY Pkey) {
  auto f = Bound<int (*)(PBIO, PEVP_PKEY)>(e_i2d_PrivateKey_bio);
  return f ? f(B, Pkey) : 0;
}

void SkX509PopFree(PSTACK St, TSkFreeFunc Freefunc) {
  // Bound to OPENSSL_sk_pop_free where the macro name is not exported; it frees each element with
  // Freefunc and then the stack itself.
  auto f = Bound<void (*)(PSTACK, TSkFreeFunc)>(e_SK_X509_POP_FREE);
  if (f) f(St, Freefunc);
}

// The bound X509_free address, used as the element destructor for SkX509PopFree; null when the
// library cannot load.
TSkFreeFunc X509FreeFunc() { return Bound<TSkFreeFunc>(e_X509_free); }

int32_t X509VerifyParamSet1IpAsc(PX509_VERIFY_PARAM Param, const std::string& Ip) {
  auto f = Bound<int (*)(PX509_VERIFY_PARAM, const char*)>(e_X509_VERIFY_PARAM_set1_ip_asc);
  // Returns 0 when unbound; OpenSSL also returns 0 for a string that is not an IP address.
  return f ? f(Param, Ip.c_str()) : 0;
}

std::string X509VerifyCertErrorString(int32_t N) {
  // Gives an empty string both when the entry is unbound and when the library returns null.
  auto f = Bound<const char* (*)(long)>(e_X509_verify_cert_error_string);
  const char* text = f ? f(N) : nullptr;
  return text ? text : "";
}

}  // namespace tolvex
