// Handing work to the main loop (the thread that runs GLib's default main context, where every GTK
// and WebKit call belongs).
//
// `run_on_main(fn)` runs `fn` at once when the calling thread owns the default context (the main
// thread inside its loop); from any other thread it queues `fn` as an idle source of default
// priority, so calls posted by one thread run in the order they were posted. It never runs `fn` on the
// calling thread otherwise: unlike g_main_context_invoke, it does not take the context over while the
// main loop is not running (before the loop starts, or during the exit steps after it ended), when
// that would put GTK calls on a pool thread. Work queued after the loop has ended never runs.
//
// GLib only (no GTK); safe from any thread; never blocks.
#pragma once

#include <functional>

namespace quillark {

void run_on_main(std::function<void()> fn);

}  // namespace quillark
