// Values supplied by the build or the installation, never written into the source.
#pragma once

namespace quillet::provisioned {
extern const char* const LOCAL_HOSTNAME;   // host name the web page uses for the local API
extern const char* const DEFAULT_SERVER;   // certificate and signature update server host
extern const char* const KEYRING_SERVICE;  // credential-store service name of the master key
extern const char* const CRT;              // PEM chain of the local host name's certificate
extern const char* const KEY;              // PEM RSA private key of that certificate
extern const char* const SENTRY_DSN_PROD;  // error-reporting DSN of the "prod" environment
extern const char* const SENTRY_DSN_QA;    // error-reporting DSN of the "qa" environment
extern const char* const DOMAIN_PUBLIC_KEY;  // PEM P-384 key that verifies domain records
extern const long long DOMAIN_KEY_REVISION;  // revision of that key
}  // namespace quillet::provisioned
