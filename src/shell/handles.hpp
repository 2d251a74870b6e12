// Owners of the C handles the shell holds: each is released exactly once, by the function
// its library names for it. A web-view handle is touched (and so released) on the main
// thread only; the owners do not move it there.
#pragma once

#include <glib-object.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace brivex::shell {

template <class T, auto Release>
struct Releaser {
  void operator()(T* handle) const noexcept { Release(handle); }
};

// A unique owner of one reference (or one allocation) of `T`, dropped with `Release`.
template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<T, Release>>;

// One reference of a GObject (a web view's context, a stream, a pixbuf, a JSC value).
template <class T>
using GObjectPtr = Owned<T, g_object_unref>;

// Takes over a reference the caller was given (a `_new` function's result).
template <class T>
[[nodiscard]] GObjectPtr<T> adopt(T* object) noexcept {
  return GObjectPtr<T>{object};
}

// Takes a reference of its own on an object someone else owns; null stays null.
template <class T>
[[nodiscard]] GObjectPtr<T> retain(T* object) noexcept {
  return GObjectPtr<T>{object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr};
}

using ErrorPtr = Owned<GError, g_error_free>;
using TextPtr = Owned<gchar, g_free>;
using BytesPtr = Owned<GBytes, g_bytes_unref>;
using VariantPtr = Owned<GVariant, g_variant_unref>;
using SourcePtr = Owned<GSource, g_source_unref>;
using HeadersPtr = Owned<SoupMessageHeaders, soup_message_headers_unref>;
using ScriptReplyPtr = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;
using AppInfoPtr = Owned<WebKitApplicationInfo, webkit_application_info_unref>;

}  // namespace brivex::shell
