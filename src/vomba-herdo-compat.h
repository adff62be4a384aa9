#pragma once

// Model and projector files written by the herdo model store: their metadata and tensor table are
// rewritten to our conventions right after the header is read, and tensors whose bytes do not exist
// in the file as we want them are produced by registered load operations while the weights load.
// HERDO_VOMBAKIT_COMPAT=0 turns all of it off.
//
// Every owner (a model loader, a projector's metadata) keeps its own entries: they are cleared when
// its translation starts and by forget() when it is done. A file whose byte ranges or shapes do not
// fit, or whose transformed tensor cannot be produced, is refused with std::runtime_error.

#include "zarn-backend.h"
#include "zarn.h"

#include <string>

struct vorf_context;

namespace vomba_herdo_compat {

// False exactly when HERDO_VOMBAKIT_COMPAT is "0"; read on every call.
bool enabled();

// Text models. Rewrites the metadata, the architecture name and the tensor table; true when memory
// mapping must be turned off. Throws when the file cannot be translated safely.
bool translate_metadata(const void * loader, vorf_context * meta, zarn_context * ctx,
                        std::string & arch_name, const std::string & path);
// Whether the loader leaves this tensor out of its index.
bool should_skip_tensor(const void * loader, const char * name);
// Whether a load operation produces this tensor (its bytes are then not read from the file as stored).
bool has_text_load_op(const void * loader, const char * name);
// True when a load operation produced the tensor's data; throws when it failed.
bool maybe_load_text_tensor(const void * loader, zarn_tensor * tensor, size_t offset);
// The family the last translation of this loader applied ("" when none), for error messages.
std::string applied_family(const void * loader);

// Projector files: the owner is the projector's metadata context.
void translate_clip_metadata(vorf_context * meta, zarn_context * ctx, const std::string & path);
bool has_clip_load_op(const vorf_context * owner, const char * name);
bool maybe_load_tensor(const vorf_context * owner, zarn_tensor * tensor, const std::string & path, size_t offset,
                       zarn_backend_buffer_type_t buft);
// The projector's output width when the translation decides it (0: none).
int maybe_clip_mmproj_embd(const char * proj_name, int width);

// Drops every entry of an owner (a loader or a projector's metadata).
void forget(const void * owner);

} // namespace vomba_herdo_compat
