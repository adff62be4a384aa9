#pragma once

// A chat-completions request turned into a native completion body: the OpenAI fields checked, media
// items fetched or decoded into files and replaced by the media marker, and the conversation rendered
// through the model's chat template together with the grammar, parser, stop and reasoning settings the
// template asks for. Runs on the request's worker; only the media marker is shared, set once.

#include "server-context.h"

#include <cstdint>
#include <string>
#include <vector>

using server_media_files = std::vector<std::vector<uint8_t>>;

// The placeholder of one media item in a rendered prompt: VOMBA_MEDIA_MARKER when set, else
// "<__media_" + 32 random characters + "__>", chosen once per process.
const std::string & get_media_marker();

// Most bytes one media item may have, fetched or read.
constexpr size_t SERVER_MEDIA_MAX_BYTES = 10 * 1024 * 1024;

// Appends the bytes of one media item: a public http URL, a file:// path below media_path (empty:
// refused), a data URL (images, or audio when audio_data_url), or bare base64. Refusals and bad input
// throw std::invalid_argument; a failed fetch throws std::runtime_error.
void handle_media(server_media_files & out_files, const std::string & text, const std::string & media_path,
                  bool allow_data_url, bool audio_data_url = false);

// One prompt text with its media files, in marker order: bitmaps from the files, then the multimodal
// tokenizer. A file that is no image the server takes (too large, malformed, another format) or markers
// that do not match the files are the client's fault: std::invalid_argument.
server_tokens server_tokenize_mtmd(mtmd_context * mctx, const std::string & text, const server_media_files & files);

// tokenize_input_prompts that also takes {"prompt_string", "multimodal_data": [base64, ...]} elements,
// which need the multimodal context (mctx may be null: such an element is then refused).
std::vector<server_tokens> server_tokenize_prompts(const vomba_vocab * vocab, mtmd_context * mctx, const json & prompts,
                                                   bool add_special, bool parse_special);

// The native completion body of a chat request; body is changed in place (media items rewritten).
json oaicompat_chat_params_parse(json & body, const server_chat_params & opt, server_media_files & out_files);
