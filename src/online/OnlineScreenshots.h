#pragma once
// The update dialog in each of its states and the news window, for scripts/screenshots.sh
// ("window:update-checking", "update-offer", "update-current", "update-failed",
// "update-downloading", "update-checksum", "news").
void RegisterOnlineScreenshotWindows();
