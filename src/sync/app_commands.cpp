// The status, check and setup commands of sync; see app_commands.hpp.
#include "sync/app_commands.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <arpa/inet.h>
#include <curl/curl.h>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/util.hpp"
#include "platform/keyring.hpp"
#include "sync/pass.hpp"
#include "sync/plan.hpp"
#include "sync/webdav.hpp"

namespace vault_sync::app {

namespace {

constexpr std::string_view kTarget = "Corvane::sync";
// Compared as a substring of the library's root path in `probe`. The slashes at both ends keep the
// match to whole folder names.
constexpr std::string_view kICloud = "/Library/Mobile Documents/";
constexpr std::string_view kPasswordMissingShort = "The password for this storage is missing. Connect again.";

// `whose` is the possessive that opens the sentence: "This server's" gives "This server's
// certificate isn't trusted…". `probe` and `sync_set_remote` share the text and differ only in
// that word.
std::string untrusted_text(std::string_view whose) {
  return fmt::format(
      "{} certificate isn't trusted (often a self-signed one, the default on many NAS). Use its http:// address at "
      "home, or give it a valid certificate.",
      whose);
}

// One body for both JSON types, so their members cannot drift apart; the ordered type also keeps
// message, adopt, certificate in this sequence. An absent value is written as null rather than
// left out, so a reader finds all three keys every time.
template <typename J>
void probe_json(J& out, const SyncProbe& p) {
  out = J::object();
  out["message"] = p.message;
  // Both branches are wrapped in `J` because the conditional operator needs one common type for a
  // string and a null.
  out["adopt"] = p.adopt ? J(*p.adopt) : J(nullptr);
  if (p.certificate) {
    J cert = J::object();
    cert["sha256"] = p.certificate->sha256;
    cert["subject"] = p.certificate->subject;
    out["certificate"] = std::move(cert);
  } else {
    out["certificate"] = nullptr;
  }
}

// The "vault_id" text of a vault.json (empty when none) and its "name" when not empty.
std::pair<std::string, std::optional<std::string>> library_of(std::string_view bytes) {
  // The `false` turns parse exceptions off: malformed bytes give a discarded value, which ends as
  // an empty id and no name. The bytes come from a server, so any content has to be expected here.
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  std::string id;
  std::optional<std::string> name;
  if (!doc.is_discarded() && doc.is_object()) {
    // The type is tested before `get`, which throws on a mismatch. A member such as "vault_id": 7
    // therefore counts as absent.
    if (auto it = doc.find("vault_id"); it != doc.end() && it->is_string()) id = it->get<std::string>();
    if (auto it = doc.find("name"); it != doc.end() && it->is_string() && !it->get<std::string>().empty())
      name = it->get<std::string>();
  }
  return {id, name};
}

// Nothing is answered in three cases: the keyring fails, it holds no entry for this vault id, or
// the entry is not valid UTF-8. Only the first is logged; the caller sees no difference between
// them.
std::optional<std::string> password_of(const Runner& r) {
  auto secret = keyring::get(kKeyringService, r.vault_id);
  if (!secret) {
    logger::warn(kTarget, "sync: the keyring did not answer: {}", secret.error());
    return std::nullopt;
  }
  // Two layers: the outer one says whether the keyring answered, the inner one whether there is an
  // entry. The inner test must come first, since `**secret` needs both.
  if (!*secret || !util::valid_utf8(**secret)) return std::nullopt;
  return **secret;
}

// Takes the id separately because `sync_adopt` clears the state of the library it switches to, not
// the runner's own. The `error_code` overload does not throw, and its result is dropped: a file
// that isn't there is the normal case on a first connect.
void forget_state(const Runner& r, std::string_view id) {
  std::error_code ec;
  fs::remove(r.state_path_for(id), ec);
}

}  // namespace

// The JSON library finds these by argument-dependent lookup, so they must stay in the namespace of
// `SyncProbe` and cannot move into the anonymous one.
void to_json(nlohmann::ordered_json& out, const SyncProbe& p) { probe_json(out, p); }
void to_json(nlohmann::json& out, const SyncProbe& p) { probe_json(out, p); }

// --- status commands ------------------------------------------------------------------

SyncStatus sync_status(Runner* r) {
  // Without a runner the pages still get a status to draw, where the other commands answer with
  // the `kNoLibrary` error.
  if (!r) {
    SyncStatus off;
    off.state = "off";
    return off;
  }
  return r->status();
}

// The flag is saved before anything is published, so a failed write leaves the shown status as it
// was. Resuming also sends `Now`, which spares the user the wait for the next idle pass; pausing
// sends no message.
std::expected<SyncStatus, std::string> sync_pause(Runner* r, bool paused) {
  if (!r) return std::unexpected(std::string(kNoLibrary));
  auto cfg = r->config();
  if (!cfg) return std::unexpected(std::string(kSyncOff));
  cfg->paused = paused;
  if (auto saved = r->save_config_for(r->vault_id, cfg); !saved) return std::unexpected(saved.error());
  SyncStatus st = r->resting(cfg);
  r->publish(st);
  if (!paused) r->send(Msg::Now);
  return st;
}

std::expected<void, std::string> sync_now(Runner* r) {
  if (!r) return std::unexpected(std::string(kNoLibrary));
  r->send(Msg::Now);
  return {};
}

std::expected<void, std::string> sync_allow_deletes(Runner* r) {
  if (!r) return std::unexpected(std::string(kNoLibrary));
  // The allowance has to be queued ahead of the `Now` that starts the pass. In the other order the
  // pass could begin without it.
  r->send(Msg::AllowDeletes);
  r->send(Msg::Now);
  return {};
}

std::expected<SyncStatus, std::string> sync_disconnect(Runner* r) {
  if (!r) return std::unexpected(std::string(kNoLibrary));
  // Removing the settings comes first because it is the one step whose failure ends the command;
  // at that point the password, the state file and the status are still untouched.
  if (auto saved = r->save_config_for(r->vault_id, std::nullopt); !saved) return std::unexpected(saved.error());
  // The disconnect stands even so; a password left behind is the user's to see.
  if (auto removed = keyring::remove(kKeyringService, r->vault_id); !removed)
    logger::warn(kTarget, "sync: could not delete the password from the keyring: {}", removed.error());
  forget_state(*r, r->vault_id);
  r->clear_status();
  SyncStatus st = r->resting(std::nullopt);
  r->publish(st);
  return st;
}

// --- helpers of the setup --------------------------------------------------------------

CertInfo cert_info(std::string_view der) {
  CertInfo info;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  info.sha256 = ::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  // `d2i_X509` moves the pointer it is given past the bytes it read, hence a separate variable.
  // The certificate it returns is owned here and released by `X509_free` below.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return info;
  X509_NAME* subject = X509_get_subject_name(cert);
  if (subject) {
    // -1 starts the search at the first entry; a negative result means that the subject has no
    // common name, and the one-line form is used further down.
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
      ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
      unsigned char* utf8 = nullptr;
      // OpenSSL allocates the converted text and returns its length, or a negative number on
      // failure. The buffer is freed with `OPENSSL_free`, which accepts null, so the failure path
      // needs no branch of its own.
      const int n = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
      if (n >= 0 && utf8) info.subject.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
    if (info.subject.empty()) {
      // A null buffer makes OpenSSL allocate the line itself, so it is freed here too.
      char* line = X509_NAME_oneline(subject, nullptr, 0);
      if (line) info.subject = line;
      OPENSSL_free(line);
    }
  }
  X509_free(cert);
  // The subject is text chosen by whoever made the certificate, and it goes into JSON through
  // `probe_json`. Dumping invalid UTF-8 there would throw by default.
  info.subject = util::utf8_lossy(info.subject);
  return info;
}

namespace {

// Answers an empty string when the URL does not parse, which `config_for` turns into its general
// name. An IPv6 host keeps its square brackets, and `is_ip_literal` relies on that.
std::string host_of(std::string_view url) {
  std::string host;
  CURLU* u = curl_url();
  if (!u) return host;
  const std::string text(url);
  // The flag admits schemes that this libcurl cannot transfer, since only the host is wanted. Text
  // without any scheme still fails.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* value = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &value, 0) == CURLUE_OK && value) host = value;
    curl_free(value);
  }
  curl_url_cleanup(u);
  return host;
}

bool is_ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  // Sixteen bytes hold an IPv6 address, the larger of the two results; the content is not used,
  // only whether the parse succeeded.
  unsigned char buf[16];
  const std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The first character upper-cased with the full Unicode mapping ("ß" gives "SS").
std::string upper_first(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (s.isEmpty()) return {};
  // Steps over one whole code point, which may be two UTF-16 units, so a surrogate pair is never
  // split between `head` and `tail`.
  const int32_t first = s.moveIndex32(0, 1);
  icu::UnicodeString head(s, 0, first);
  icu::UnicodeString tail(s, first);
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "i" into a dotted capital.
  head.toUpper(icu::Locale::getRoot());
  std::string out;
  head.toUTF8String(out);
  tail.toUTF8String(out);
  return out;
}

}  // namespace

// The name is chosen in order: the trimmed form entry, the whole host if it is a numeric address,
// the first label of the host with a capital ("nas.local" gives "Nas"), and last "your server".
Config config_for(std::string_view url, std::string_view user, std::string_view name, std::optional<std::string> pin) {
  Config c;
  c.url = std::string(url);
  c.user = std::string(util::trim_space(user));
  c.paused = false;
  c.pin = std::move(pin);
  const std::string_view trimmed = util::trim_space(name);
  if (!trimmed.empty()) {
    c.name = std::string(trimmed);
    return c;
  }
  const std::string host = host_of(url);
  // Numeric addresses must be caught before the cut at the first dot, which would leave only their
  // first number as the name.
  if (!host.empty() && is_ip_literal(host)) {
    c.name = host;
    return c;
  }
  // Without a dot `find` gives `npos`, and `substr` then takes the whole host. An empty host gives
  // an empty label.
  const std::string label = host.substr(0, host.find('.'));
  c.name = label.empty() ? std::string("your server") : upper_first(label);
  return c;
}

bool library_empty(const fs::path& folder) {
  for (const auto& [rel, version] : local_snapshot(folder)) {
    (void)version;
    // The trailing slashes demand the folder itself, so a file called "metadata.txt" does not
    // count. Nor does vault.json: a library with only its identity is empty and may adopt another.
    if (rel.starts_with("originals/") || rel.starts_with("meta/") || rel.starts_with("collections/")) return false;
  }
  return true;
}

// The account is a vault id: the runner's own for `sync_connect`, but the id read from the server
// for `sync_adopt`, so that the password belongs to the library that is open after the relaunch.
std::expected<void, std::string> set_password(std::string_view account, std::string_view password) {
  if (auto stored = keyring::set(kKeyringService, account, password); !stored)
    return std::unexpected(fmt::format("Could not save the password in the keyring: {}", stored.error()));
  return {};
}

// --- the check -------------------------------------------------------------------------

std::expected<SyncProbe, std::string> probe(const Runner& r, std::string_view url, std::string_view user,
                                            std::string_view password, std::optional<std::string_view> pin) {
  // Tested before any network access. The path is converted lossily because a native path need not
  // be valid UTF-8.
  if (util::utf8_lossy(r.root.native()).find(kICloud) != std::string::npos)
    return std::unexpected(std::string(
        "This library is in iCloud Drive, which already syncs it. Move it out of iCloud Drive to use your own server."));
  auto dav = WebDav::pinned(url, user, password, pin);
  if (!dav) return std::unexpected(dav.error());
  auto listing = dav->list_dir("");
  if (!listing) {
    const StoreError& e = listing.error();
    switch (e.kind) {
      case StoreError::Kind::Unreachable:
      case StoreError::Kind::LocalNetworkDenied:
        return std::unexpected(std::string("Can't reach this address. Check it, and that the server is on."));
      // With a captured certificate this is a success value, not an error: the page can show the
      // fingerprint, and the same check can be repeated with it as `pin`. Callers must therefore
      // look at `certificate` before treating a probe as connected.
      case StoreError::Kind::UntrustedCertificate:
        if (auto der = dav->presented()) {
          logger::info(kTarget, "sync: untrusted certificate at {}: {}", url, e.text);
          SyncProbe p;
          p.message = pin ? "This certificate isn't the one you trusted."
                          : "The system doesn't vouch for this server's certificate.";
          p.certificate = cert_info(*der);
          return p;
        }
        return std::unexpected(untrusted_text("This server's"));
      case StoreError::Kind::SignInRefused:
        return std::unexpected(std::string("The server refused the sign-in. Check the username and password."));
      // A missing folder is a good answer, because the server was reached and accepted the
      // sign-in.
      case StoreError::Kind::NotFound:
        return SyncProbe{"Connected. Corvane will create this folder and copy your library there.", {}, {}};
      default:
        return std::unexpected(fmt::format("This address doesn't answer like a WebDAV server ({}).", e.display()));
    }
  }
  // Both flags are gathered over the whole listing before either is used, so the order of the
  // entries does not matter. The marker decides first, and each path through its branch returns.
  bool has_marker = false, has_files = false;
  for (const Entry& entry : *listing) {
    if (entry.path == "vault.json") has_marker = true;
    if (!entry.path.empty() && !plan::ignored(entry.path)) has_files = true;
  }
  if (has_marker) {
    auto bytes = dav->get_bytes("vault.json");
    if (!bytes) return std::unexpected(bytes.error().display());
    auto [id, name] = library_of(bytes->first);
    const std::string shown = name.value_or("Corvane");
    // The same id wins whether or not there are local items. With a different id, an empty local
    // library gets the offer to adopt, and one with items is refused. `adopt` is set even for a
    // nameless library (to "Corvane"), since `sync_connect` tests only its presence.
    if (id == r.vault_id)
      return SyncProbe{"Connected. This folder already holds this library: Corvane brings both sides together.", {}, {}};
    if (library_empty(r.root))
      return SyncProbe{fmt::format("This folder holds your library \u201c{}\u201d. Use it on this computer: its files "
                                   "download here and stay in sync.",
                                   shown),
                       shown,
                       {}};
    return std::unexpected(
        fmt::format("This folder holds another Corvane library (\u201c{}\u201d). Choose another folder.", shown));
  }
  if (has_files)
    return std::unexpected(
        std::string("This folder isn't empty. Choose an empty folder, or a new one: Corvane creates it."));
  return SyncProbe{"Connected. Your library will be copied there.", {}, {}};
}

// --- the setup commands ------------------------------------------------------------------

std::expected<SyncProbe, std::string> sync_test(Runner* r, std::string_view url, std::string_view user,
                                                std::string_view password, std::optional<std::string> pin) {
  // Only checks; nothing is stored. URL and user are trimmed as `probe` expects, but the password
  // is passed on unchanged because spaces may belong to it.
  if (!r) return std::unexpected(std::string(kNoLibrary));
  return probe(*r, util::trim_space(url), util::trim_space(user), password,
               pin ? std::optional<std::string_view>(*pin) : std::nullopt);
}

std::expected<SyncStatus, std::string> sync_connect(Runner* r, std::string_view url, std::string_view user,
                                                    std::string_view password, std::string_view name,
                                                    std::optional<std::string> pin) {
  if (!r) return std::unexpected(std::string(kNoLibrary));
  const std::string_view u = util::trim_space(url);
  const std::string_view who = util::trim_space(user);
  // The check runs again here instead of relying on an earlier `sync_test`. A successful probe is
  // not yet permission: an offered adoption and an untrusted certificate also arrive as success
  // and are turned away below, before anything is written.
  auto checked = probe(*r, u, who, password, pin ? std::optional<std::string_view>(*pin) : std::nullopt);
  if (!checked) return std::unexpected(checked.error());
  if (checked->adopt)
    return std::unexpected(
        std::string("This folder holds another library. Use it on this computer, or choose another folder."));
  if (checked->certificate)
    return std::unexpected(std::string("Trust this server's certificate first, or use its http:// address."));
  // The password goes in before the Config, so that a pass which finds the new settings can also
  // find the password.
  if (auto stored = set_password(r->vault_id, password); !stored) return std::unexpected(stored.error());
  const Config cfg = config_for(u, who, name, std::move(pin));
  if (auto saved = r->save_config_for(r->vault_id, cfg); !saved) return std::unexpected(saved.error());
  // The state file is named after the vault id, not the server, so one left from an earlier
  // address would otherwise be picked up for this folder.
  forget_state(*r, r->vault_id);
  // A fresh status: an old held, error or offline state must not carry over.
  r->clear_status();
  SyncStatus st = r->resting(cfg);
  r->publish(st);
  // Sent last, when password, settings and status are all in place for the pass it starts.
  r->send(Msg::Now);
  return st;
}

std::expected<void, std::string> sync_adopt(Runner* r, std::string_view url, std::string_view user,
                                            std::string_view password, std::string_view name,
                                            std::optional<std::string> pin, const std::function<void()>& relaunch) {
  if (!r) return std::unexpected(std::string(kNoLibrary));
  const std::string_view u = util::trim_space(url);
  const std::string_view who = util::trim_space(user);
  // Checked here again, not just in `probe`, because replacing vault.json would put existing items
  // under another library's identity.
  if (!library_empty(r->root))
    return std::unexpected(
        std::string("This library already has items. Choose an empty folder on your server instead."));
  auto dav = WebDav::pinned(u, who, password, pin ? std::optional<std::string_view>(*pin) : std::nullopt);
  if (!dav) return std::unexpected(dav.error());
  auto bytes = dav->get_bytes("vault.json");
  if (!bytes) return std::unexpected(bytes.error().display());
  const std::string id = library_of(bytes->first).first;
  // An empty id covers bytes that are not JSON, a missing "vault_id" and one that is not text.
  if (id.empty()) return std::unexpected(std::string("This folder doesn't hold a Corvane library."));
  // From here on everything is stored under the server library's id; `r->vault_id` is const and
  // stays the old one until the relaunch.
  if (auto stored = set_password(id, password); !stored) return std::unexpected(stored.error());
  const Config cfg = config_for(u, who, name, std::move(pin));
  if (auto saved = r->save_config_for(id, cfg); !saved) return std::unexpected(saved.error());
  forget_state(*r, id);
  // The switch itself, kept until last: an error in any earlier step leaves the library with its
  // old identity. The server's bytes are written unchanged, so both sides hold the same file.
  if (auto written = write_atomic(r->root / "vault.json", bytes->first); !written)
    return std::unexpected(written.error());
  logger::warn(kTarget, "sync: library adopts {} from {}", id, u);
  relaunch();
  return {};
}

std::expected<std::string, std::string> sync_set_remote(Runner* r, std::string_view url, std::optional<bool> save) {
  if (!r) return std::unexpected(std::string(kNoLibrary));
  auto cfg = r->config();
  if (!cfg) return std::unexpected(std::string(kSyncOff));
  const bool keep = save.value_or(true);
  const std::string_view address = util::trim_space(url);
  // An empty address removes the second address and needs neither the password nor the network.
  if (address.empty()) {
    cfg->remote.reset();
    if (auto saved = r->save_config_for(r->vault_id, cfg); !saved) return std::unexpected(saved.error());
    r->publish(r->resting(cfg));
    return std::string("Saved.");
  }
  auto password = password_of(*r);
  if (!password) return std::unexpected(std::string(kPasswordMissingShort));
  // No pin is passed, because the stored one belongs to the primary's certificate.
  auto dav = WebDav::pinned(address, cfg->user, *password, std::nullopt);
  if (!dav) return std::unexpected(dav.error());

  std::string sentence;
  std::optional<StoreError> failure;
  // The chain leaves exactly one of `failure` and `sentence` set, or returns. Comparing vault ids
  // is what proves that both addresses lead to the same library.
  if (auto reached = dav->reachable(); !reached) {
    failure = reached.error();
  } else if (auto bytes = dav->get_bytes("vault.json"); !bytes) {
    failure = bytes.error();
  } else if (library_of(bytes->first).first == r->vault_id) {
    sentence = "Reaches the same library.";
  } else {
    return std::unexpected(std::string("This address doesn't lead to the same library."));
  }
  if (failure) {
    // Only an address that cannot be reached from here goes on to be saved, as it may work from
    // another network. The other kinds mean that something answered wrongly, and they return.
    switch (failure->kind) {
      case StoreError::Kind::Unreachable:
      case StoreError::Kind::LocalNetworkDenied:
        sentence = "This computer can't reach it right now. Your iPhone will try it away from home.";
        break;
      case StoreError::Kind::UntrustedCertificate:
        return std::unexpected(untrusted_text("This address's"));
      case StoreError::Kind::SignInRefused:
        return std::unexpected(std::string("This address refused the sign-in."));
      default:
        return std::unexpected(
            fmt::format("This address doesn't answer like the library ({}).", failure->display()));
    }
  }
  // With `save` false the caller gets just the finding; the settings and the status stay as they
  // are.
  if (!keep) return sentence;
  cfg->remote = std::string(address);
  if (auto saved = r->save_config_for(r->vault_id, cfg); !saved) return std::unexpected(saved.error());
  r->publish(r->resting(cfg));
  // For example "Saved. Reaches the same library."
  return "Saved. " + sentence;
}

}  // namespace vault_sync::app
