#pragma once
// libcurl, opened on first use rather than at process start: every role is the
// same executable, and the worker, the self-test and a window without network
// use need none of libcurl's thirty-odd libraries mapped. The calls keep
// libcurl's own signatures.
#include <curl/curl.h>

namespace yolvara::system {

struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
    CURLcode (*easy_perform)(CURL* curl);
    void (*easy_cleanup)(CURL* curl);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU* handle);
    CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* content, unsigned int flags);
    CURLUcode (*url_get)(const CURLU* handle, CURLUPart part, char** content, unsigned int flags);
    void (*free)(void* p);
};

// Opens libcurl once per process and runs its global initialisation. Throws
// std::runtime_error saying why when it cannot be loaded or initialised.
const CurlLibrary& curl_library();

}  // namespace yolvara::system
