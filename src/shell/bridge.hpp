// The page end of the bridge inside the shell: a page's calls reach the program through the
// script-message handler connected here.
#pragma once

#include <memory>

#include "shell/app_core.hpp"

namespace brivex::shell {

// The name of the script-message handler the injected bridge posts to.
inline constexpr char kMessageHandler[] = "brivex";
// The one it posts its channels' acknowledgements to, which want no reply.
inline constexpr char kChannelHandler[] = "brivexChannel";

// Adds the bridge script to `content` (our own origin only; it tells the page whether its
// window is `accelerated`) and answers the calls its page posts. The handler holds `view`
// weakly: a call that arrives after its window is gone is dropped.
void connect_bridge(WebKitUserContentManager* content, const std::shared_ptr<View>& view,
                    bool accelerated);

}  // namespace brivex::shell
