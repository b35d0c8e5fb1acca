// The anchor of the edit benchmarks: one transfer on a fresh libcurl handle, as the service
// makes its own, with the benchmark user's token.
#pragma once
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

extern "C" inline size_t curl_anchor_discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

// Seconds for one GET of `url`, or one POST of `*upload` as an octet stream, trusting `ca`.
// Ends the program when the transfer fails.
inline double curl_anchor_seconds(const std::string& url, const std::string& ca,
                                  const std::string* upload = nullptr) {
    const auto t0 = std::chrono::steady_clock::now();
    CURL* h = curl_easy_init();
    curl_slist* headers =
        curl_slist_append(nullptr, "Authorization: OAUTH oauth_token=tok-bench,oauth_version=2.0");
    if (upload) {
        headers = curl_slist_append(headers, "Expect:");
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, upload->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload->size()));
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_anchor_discard);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        std::fprintf(stderr, "anchor transfer failed: %s\n", curl_easy_strerror(rc));
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
