// Display texts of storage errors; see storage.hpp.
#include "sync/storage.hpp"

namespace vault_sync {

// Turns an error's kind into its message and, separately, into the stop-or-continue answer for a
// pass; neither function changes the error, and text set on a kind with a fixed sentence is not
// shown.
std::string StoreError::display() const {
  switch (kind) {
    case Kind::Unreachable:
      return "storage unreachable: " + text;
    case Kind::LocalNetworkDenied:
      return "macOS keeps Corvane off the local network";
    case Kind::UntrustedCertificate:
      return "untrusted certificate: " + text;
    case Kind::SignInRefused:
      return "storage refused the sign-in";
    case Kind::NotFound:
      return "not found on the storage";
    case Kind::Other:
      break;
  }
  return text;
}

bool is_connection_class(const StoreError& e) {
  switch (e.kind) {
    case StoreError::Kind::Unreachable:
    case StoreError::Kind::LocalNetworkDenied:
    case StoreError::Kind::UntrustedCertificate:
    case StoreError::Kind::SignInRefused:
      return true;
    // NotFound and Other land here, as would a kind added later until it is listed above.
    default:
      return false;
  }
}

}  // namespace vault_sync
