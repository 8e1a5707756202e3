// What a saved page points to, kept offline: an article's pictures (stored once
// per web address, listed in the item's `content_media` map) and the video of a
// post of X (fetched through the post service, stored as the item's
// `video_path`), plus the video bytes of a browser clip.
//
// The downloads use the browser client; every address taken from a page or a
// service answer is content (net_policy.hpp). The blocking operations take the
// catalog lock only for their short reads and writes, never across a download;
// run them on the blocking pool or a thread of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.hpp"

namespace import {

inline constexpr size_t kMaxArticlePictures = 20;
inline constexpr uint64_t kArticlePictureCap = 26'214'400;  // 25 MiB
inline constexpr uint64_t kVideoCap = 104'857'600;          // 100 MiB

// The post service's base address (no trailing slash); a build setting. The
// test bridge and tests point it at a loopback fake.
std::string x_service();
void set_x_service(std::string base);

// The picture addresses of an article's Markdown, in text order, each once, at
// most kMaxArticlePictures; plain links are left out.
std::vector<std::string> article_picture_urls(std::string_view markdown);

// Downloads and stores the pictures of article `id` once, then records the map
// (also "{}" when none could be stored) so that the article is never scanned
// again. Reports nothing.
void localize_article_media(const DbHandle& db, const std::filesystem::path& vault, int64_t id);

// The digits after the first "status/" of `address`; nothing without any.
std::optional<std::string> x_status_id(std::string_view address);

// The video of post `status_id`, or nothing on any failure.
std::optional<std::string> fetch_x_video_bytes(std::string_view status_id);

// The video bytes of a clip and their extension. Errors: "No video to save",
// "Could not download this video ({})", "This site refused the download ({})",
// "This video is over 100 MB", the client's text.
std::expected<std::pair<std::string, std::string>, std::string> fetch_video_for_clip(
    const std::optional<std::string>& video_url, std::string_view page_url);

// Stores the video of the post at `address` as item `id`'s `video_path`; does
// nothing for an address that is not a post or a post without a video.
void attach_x_video(const DbHandle& db, const std::filesystem::path& vault, int64_t id, std::string_view address);

}  // namespace import
