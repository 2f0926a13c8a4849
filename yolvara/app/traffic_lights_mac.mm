#include "yolvara/app/detail/traffic_lights.hpp"

#import <AppKit/AppKit.h>
#include <dispatch/dispatch.h>

namespace yolvara::app::detail {

void _show_traffic_lights(std::shared_ptr<api::WindowShell> window) {
    dispatch_async(dispatch_get_main_queue(), ^{
      NSWindow* native = (__bridge NSWindow*)window->native_window();
      if (native == nil) return;
      for (NSWindowButton kind :
           {NSWindowCloseButton, NSWindowMiniaturizeButton, NSWindowZoomButton}) {
          NSButton* button = [native standardWindowButton:kind];
          if (button != nil) [button setHidden:NO];
      }
    });
}

}  // namespace yolvara::app::detail
