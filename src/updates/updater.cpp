/*
 * Finds a newer release over HTTP, downloads its archive, verifies the signature and installs it,
 * behind four page commands that share one Updater. A check asks the endpoints in order and leaves
 * an UpdateRecord in the runtime's resource table; the page passes its id to a later download, and
 * a plain download leaves VerifiedBytes there for install. Each request is a Fetch that runs on
 * the main loop and deletes itself before it reports. Verifying and installing run in a detached
 * thread, and the result comes back through the loop. The installing_ flag spans both install
 * paths, so one install runs at a time.
 */
#include "updater.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "minisign.h"

namespace updates {

using shell::Args;
using shell::Channel;
using shell::Error;
using shell::Json;
using shell::Responder;
using shell::Result;
using shell::Status;

namespace {

constexpr gsize kReadChunk = 64 * 1024;

// Request settings from the page. They are kept in the UpdateRecord too, so a download reuses the
// headers, time limit and proxy of its check unless the call overrides them.
struct RequestOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty means the caller's default: the check and the download fall back to different values
  // from the config.
  std::optional<std::uint64_t> timeout_ms;
  std::string proxy;
};

// What a successful check found; the page holds it by resource id.
struct UpdateRecord {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
  Json raw;
  // Copied from the config at check time, after check_program_folder accepted it; download and
  // install write to this folder.
  std::string program_dir;
  RequestOptions options;
};

// An archive that passed both the signature and the release check in download. It is created
// nowhere else, so holding one by resource id means those checks succeeded.
struct VerifiedBytes {
  std::string bytes;
};

// Missing and null options both count as not given, while a wrong type is an error. Download
// passes false for with_proxy, so a proxy in its arguments is not read and the one from the check
// stays in force.
Result<RequestOptions> read_options(const Args& a, bool with_proxy) {
  RequestOptions o;
  if (const Json* h = a.find("headers"); h && !h->is_null()) {
    if (!h->is_array()) return a.invalid("headers", "a list of [name, value] pairs");
    for (const Json& pair : *h) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return a.invalid("headers", "a list of [name, value] pairs");
      o.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  if (const Json* t = a.find("timeout"); t && !t->is_null()) {
    if (!t->is_number_integer() || t->get<std::int64_t>() < 0) return a.invalid("timeout", "milliseconds");
    o.timeout_ms = t->get<std::uint64_t>();
  }
  if (with_proxy)
    if (const Json* p = a.find("proxy"); p && !p->is_null()) {
      if (!p->is_string()) return a.invalid("proxy", "a proxy URL");
      o.proxy = p->get<std::string>();
    }
  return o;
}

// Accepts unsigned integers that fit the 32-bit ids of the resource table: 4294967295 passes,
// while 4294967296, -1 and 1.5 are refused rather than cut down to some other valid id.
Result<std::uint32_t> read_rid(const Args& a, std::string_view key) {
  const Json* rid = a.find(key);
  if (!rid || !rid->is_number_unsigned() || rid->get<std::uint64_t>() > UINT32_MAX) return a.invalid(key, "a resource id");
  return rid->get<std::uint32_t>();
}

// Takes ownership of the error: the message is copied out before the error is freed, so callers
// must not use or free it afterwards.
std::string gerror_text(GError* e) {
  std::string text = e ? e->message : "unknown error";
  g_clear_error(&e);
  return text;
}

template <typename T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
// Owns one reference to a GObject and drops it at the end of its scope, which covers the early
// error returns below.
template <typename T>
using GOwn = std::unique_ptr<T, GObjectDeleter<T>>;

// One HTTP session per request, as the check and the download configure it.
Result<GOwn<SoupSession>> make_session(const UpdaterConfig& config, const RequestOptions& o) {
  // This timeout is in seconds and concerns a connection that stalls; the limit on the whole
  // request is the timer in Fetch, in milliseconds.
  GOwn<SoupSession> session(soup_session_new_with_options("user-agent", kUserAgent, "timeout", config.idle_timeout_s, nullptr));
  if (!o.proxy.empty()) {
    GError* err = nullptr;
    // Parsed just to report a malformed URL here; the resolver is given the original string, so
    // the parsed form is freed at once.
    GUri* uri = g_uri_parse(o.proxy.c_str(), G_URI_FLAGS_NONE, &err);
    if (!uri) return Error::failed("invalid proxy URL: " + gerror_text(err));
    g_uri_unref(uri);
    GProxyResolver* resolver = g_simple_proxy_resolver_new(o.proxy.c_str(), nullptr);
    soup_session_set_proxy_resolver(session.get(), resolver);
    // The session took its own reference, so ours is dropped; the same goes for the certificate
    // database below.
    g_object_unref(resolver);
  }
  if (!config.ca_file.empty()) {
    GError* err = nullptr;
    // With a ca_file, servers are checked against the certificates in that file instead of the
    // system's.
    GTlsDatabase* db = g_tls_file_database_new(config.ca_file.c_str(), &err);
    if (!db) return Error::failed("cannot read the update server's certificates: " + gerror_text(err));
    soup_session_set_tls_database(session.get(), db);
    g_object_unref(db);
  }
  return session;
}

// One GET with the whole body in memory up to a bound, on the main loop.
struct Fetch {
  // What done receives. With neither transport_error nor refused set, body holds the complete
  // answer; otherwise it may be empty or cut short.
  struct Outcome {
    std::optional<std::string> transport_error;  // no answer, TLS failure, time limit, body error
    std::optional<Error> refused;                // stopped by on_response, the size bound or a redirect
    bool insecure_redirect = false;              // an https request was sent on to http
    unsigned status = 0;
    std::string body;
  };
  // Returns an error to stop before the body is read.
  std::function<std::optional<Error>(SoupMessage*)> on_response;
  // Called with the size of each chunk after it was added to the body, so never with 0.
  std::function<void(gsize)> on_chunk;
  std::function<void(Outcome)> done;
  // The largest body accepted, in bytes. It starts at 0, which refuses any non-empty body, so it
  // has to be set before start.
  std::uint64_t limit = 0;
  std::string too_large;

  GOwn<SoupSession> session;
  GOwn<SoupMessage> msg;
  GOwn<GInputStream> stream;
  GOwn<GCancellable> cancellable{g_cancellable_new()};
  // Id of the running time limit source, or 0 when there is none to remove.
  guint timer = 0;
  bool timed_out = false;
  Outcome outcome;

  // From here on the Fetch owns itself: the pointer is released to the callbacks, and finish
  // deletes it. Session, message, limit and done must be set before this call.
  static void start(std::unique_ptr<Fetch> f, std::uint64_t timeout_ms) {
    Fetch* self = f.release();
    // libsoup follows redirects itself; one from https down to http would
    // carry our headers in the clear and hand us bytes anyone could change.
    // "restarted" comes before the redirected request is sent.
    if (const char* scheme = g_uri_get_scheme(soup_message_get_uri(self->msg.get()));
        scheme && g_ascii_strcasecmp(scheme, "https") == 0)
      g_signal_connect(self->msg.get(), "restarted", G_CALLBACK(&Fetch::on_restarted), self);
    // One timer covers the whole request, headers and body, and longer limits are capped at
    // G_MAXUINT milliseconds. It only cancels: the pending send or read then ends with an error,
    // and that callback finishes the Fetch, so there is one place of deletion.
    self->timer = g_timeout_add(static_cast<guint>(std::min<std::uint64_t>(timeout_ms, G_MAXUINT)), [](gpointer p) {
        auto* s = static_cast<Fetch*>(p);
        // Returning G_SOURCE_REMOVE ends this source, so its id is cleared here; otherwise finish
        // would remove an id that no longer exists.
        s->timer = 0;
        s->timed_out = true;
        g_cancellable_cancel(s->cancellable.get());
        return G_SOURCE_REMOVE;
      }, self);
    soup_session_send_async(self->session.get(), self->msg.get(), G_PRIORITY_DEFAULT, self->cancellable.get(),
                            &Fetch::on_sent, self);
  }

  static void on_restarted(SoupMessage* msg, gpointer p) {
    auto* self = static_cast<Fetch*>(p);
    GUri* uri = soup_message_get_uri(msg);
    const char* scheme = g_uri_get_scheme(uri);
    // The signal also comes when a request is sent again for other reasons, or is redirected to
    // another https address; those may go on.
    if (scheme && g_ascii_strcasecmp(scheme, "https") == 0) return;
    char* to = g_uri_to_string(uri);
    self->outcome.insecure_redirect = true;
    // Recorded before the cancel, because the cancelled send reports just a cancellation and
    // fail_transport then relies on this outcome.
    self->outcome.refused = Error::failed(std::string("refused a redirect from https to ") + (to ? to : "another scheme"));
    g_free(to);
    g_cancellable_cancel(self->cancellable.get());
  }

  // The single end of every Fetch. The signal handler and the timer hold a raw pointer to this
  // object, so both are removed before it is deleted.
  void finish() {
    g_signal_handlers_disconnect_by_data(msg.get(), this);
    if (timer) g_source_remove(timer);
    timer = 0;
    // The callback and the outcome are moved to locals because delete destroys the members.
    // Calling last also means that session and message are already released when the callback
    // starts the next endpoint's request.
    auto cb = std::move(done);
    Outcome o = std::move(outcome);
    delete this;
    cb(std::move(o));
  }

  // Takes ownership of err. A cancelled operation gives the same error whatever the cause, so the
  // flags decide what is reported: a refused redirect keeps its own message, a passed time limit
  // gets a fixed text, and anything else shows the library's message.
  void fail_transport(GError* err) {
    if (outcome.insecure_redirect) {
      g_clear_error(&err);
      return finish();
    }
    outcome.transport_error = timed_out ? (g_clear_error(&err), std::string("the request timed out")) : gerror_text(err);
    finish();
  }

  static void on_sent(GObject* source, GAsyncResult* res, gpointer p) {
    auto* self = static_cast<Fetch*>(p);
    GError* err = nullptr;
    GInputStream* s = soup_session_send_finish(SOUP_SESSION(source), res, &err);
    if (!s) return self->fail_transport(err);
    self->stream.reset(s);
    // The send can still succeed although the redirect handler cancelled it; nothing of such an
    // answer is read, and status stays 0.
    if (self->outcome.insecure_redirect) return self->finish();
    self->outcome.status = soup_message_get_status(self->msg.get());
    if (self->on_response)
      if (auto stop = self->on_response(self->msg.get())) {
        self->outcome.refused = std::move(stop);
        return self->finish();
      }
    self->read_next();
  }

  // Only one read is pending at a time: on_read asks for the next chunk once it has stored the
  // last, so chunks are appended in order.
  void read_next() {
    g_input_stream_read_bytes_async(stream.get(), kReadChunk, G_PRIORITY_DEFAULT, cancellable.get(), &Fetch::on_read, this);
  }

  static void on_read(GObject* source, GAsyncResult* res, gpointer p) {
    auto* self = static_cast<Fetch*>(p);
    GError* err = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), res, &err);
    if (!bytes) return self->fail_transport(err);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // An empty chunk without an error is the end of the stream.
    if (size == 0) {
      g_bytes_unref(bytes);
      return self->finish();
    }
    // Tested before appending, so the body never grows past the limit. With a limit of 100 and 90
    // bytes held, a chunk of 10 is accepted and one of 11 is refused. This holds even if
    // Content-Length was missing or wrong.
    if (self->outcome.body.size() + size > self->limit) {
      g_bytes_unref(bytes);
      self->outcome.refused = Error::failed(self->too_large);
      return self->finish();
    }
    self->outcome.body.append(data, size);
    g_bytes_unref(bytes);
    if (self->on_chunk) self->on_chunk(size);
    self->read_next();
  }
};

// Builds the request for both manifest and archive. The scheme is checked here again because
// archive URLs come from the manifest and were not covered by validate_config.
Result<GOwn<SoupMessage>> make_get(const std::string& url, const RequestOptions& o, const char* accept) {
  GError* err = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &err);
  if (!uri) return Error::failed(gerror_text(err));
  const char* scheme = g_uri_get_scheme(uri);
  if (!scheme || (g_ascii_strcasecmp(scheme, "https") != 0 && g_ascii_strcasecmp(scheme, "http") != 0)) {
    g_uri_unref(uri);
    return Error::failed("unsupported URL scheme in " + url);
  }
  GOwn<SoupMessage> msg(soup_message_new_from_uri("GET", uri));
  g_uri_unref(uri);
  SoupMessageHeaders* headers = soup_message_get_request_headers(msg.get());
  // Replacing means the last value wins when the page gives a name twice. Accept is set after the
  // loop, so a page header cannot change it.
  for (const auto& [name, value] : o.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  soup_message_headers_replace(headers, "Accept", accept);
  return msg;
}

// Runs work off the main loop, which would otherwise stand still while an archive is verified or
// unpacked. The running loop owns the default context, so done is called there and not in the
// thread. The pair carries the result and the callback across and is freed after the call, along
// with whatever the callback holds.
void run_in_thread(std::function<Status()> work, std::function<void(Status)> done) {
  std::thread([work = std::move(work), done = std::move(done)]() mutable {
    auto* result = new std::pair<Status, std::function<void(Status)>>(work(), std::move(done));
    g_main_context_invoke(nullptr, [](gpointer p) {
      auto* r = static_cast<std::pair<Status, std::function<void(Status)>>*>(p);
      r->second(std::move(r->first));
      delete r;
      return G_SOURCE_REMOVE;
    }, result);
  }).detach();
}

// What the signature vouches for must be the release the check offered: for
// this platform, the manifest's version, newer than the running one.
Status check_release(const std::string& comment, const std::string& running, const std::string& offered) {
  auto run = parse_version(running);
  if (!run) return run.error();
  auto offer = parse_version(offered);
  if (!offer) return offer.error();
  return check_signed_release(comment, std::string(os_word()) + "-" + std::string(arch_word()), *run, &*offer);
}

// The answer for "nothing to install". It has the same keys as the answer for a found update, so
// the page can read both alike; available is false and rid is null.
Json no_update() {
  return {{"rid", nullptr}, {"available", false}, {"currentVersion", ""}, {"version", ""},
          {"date", nullptr}, {"body", nullptr},  {"rawJson", nullptr}};
}

void log_line(const std::string& line) {
  std::fprintf(stderr, "updater: %s\n", line.c_str());
}

// Must be owned by a shared_ptr: callbacks of running requests and threads keep it alive through
// shared_from_this. The runtime is held by reference and has to outlive it.
class Updater : public std::enable_shared_from_this<Updater> {
 public:
  Updater(UpdaterConfig config, shell::Runtime& runtime) : config_(std::move(config)), runtime_(runtime) {
    // A folder set in the config wins. If none can be found either, the path stays empty and check
    // reports it.
    if (config_.program_dir.empty())
      if (auto dir = program_folder()) config_.program_dir = *dir;
  }

  // Tests all that can be known without the network first, so a faulty setup is reported before
  // any endpoint is asked. The reply then moves into the shared CheckState, and next_endpoint or
  // endpoint_answered settles it.
  void check(const Args& a, Responder reply) {
    if (!config_.updated_by.empty()) {
      if (!told_updated_by_) log_line("this copy is updated by " + config_.updated_by + ", not by itself: no update check");
      told_updated_by_ = true;
      return reply.resolve(no_update());
    }
    auto options = read_options(a, true);
    if (!options) return reply.reject(options.error());
    std::string target(os_word());
    std::optional<std::string> key;
    if (const Json* t = a.find("target"); t && !t->is_null()) {
      if (!t->is_string()) return reply.reject(a.invalid("target", "a string"));
      target = t->get<std::string>();
      // A target given by the page replaces both the word put into the endpoint URL and the key
      // looked up in the manifest. Without one they differ: "linux" for the URL and "linux-x86_64"
      // for the key, say.
      key = target;
    }
    if (config_.endpoints.empty()) return reply.reject(Error::failed(kNoEndpoints));
    if (config_.pubkey.empty()) return reply.reject(Error::failed(kNoPublicKey));
    // A key that can verify nothing is as good as none: no update may take
    // over the window only to fail at the end.
    if (Status st = check_public_key(config_.pubkey); !st) return reply.reject(st.error());
    if (config_.program_dir.empty()) return reply.reject(Error::failed("Failed to determine updater package extract path."));
    if (Status st = check_program_folder(config_.program_dir); !st) return reply.reject(st.error());
    auto current = parse_version(config_.current_version);
    if (!current) return reply.reject(current.error());
    auto state = std::make_shared<CheckState>(CheckState{std::move(reply), std::move(*options), std::move(target),
                                                         key.value_or(std::string(os_word()) + "-" + std::string(arch_word())),
                                                         std::move(*current), 0, std::nullopt});
    next_endpoint(state);
  }

  // Serves both download and download_and_install; install tells them apart. The former ends with
  // the id of the verified bytes, the latter with null once the program folder is updated.
  void download(const Args& a, Responder reply, bool install) {
    auto rid = read_rid(a, "rid");
    if (!rid) return reply.reject(rid.error());
    auto stored = runtime_.resources().get<UpdateRecord>(*rid);
    if (!stored) return reply.reject(Error::failed("resource id " + std::to_string(*rid) + " is invalid"));
    auto channel = a.channel("onEvent");
    if (!channel) return reply.reject(channel.error());
    auto given = read_options(a, false);
    if (!given) return reply.reject(given.error());
    // A copy: the call's own headers and time limit never change the record.
    UpdateRecord record = *stored;
    // A list given here replaces the check's headers as a whole, and an empty list removes them;
    // nothing is merged.
    if (a.find("headers") && !a.find("headers")->is_null()) record.options.headers = given->headers;
    if (given->timeout_ms) record.options.timeout_ms = given->timeout_ms;
    // Claimed after the arguments were checked, so the returns above have nothing to undo. Every
    // failure below must clear installing_ again, or later installs would be refused until the
    // program restarts.
    if (install && !claim_install()) return reply.reject(Error::failed("an update is already being installed"));

    auto session = make_session(config_, record.options);
    auto msg = session ? make_get(record.url, record.options, "application/octet-stream")
                       : Result<GOwn<SoupMessage>>(session.error());
    if (!session || !msg) {
      if (install) installing_ = false;
      return reply.reject(session ? msg.error() : session.error());
    }
    auto f = std::make_unique<Fetch>();
    f->session = std::move(*session);
    f->msg = std::move(*msg);
    f->limit = config_.max_archive_bytes;
    f->too_large = "the update archive is larger than " + std::to_string(config_.max_archive_bytes) + " bytes";
    // Shared by on_response, which fills in the length, and on_chunk, which reports it with the
    // first chunk.
    auto length = std::make_shared<std::optional<std::uint64_t>>();
    auto started = std::make_shared<bool>(false);
    // The raw this stays valid because done, held by the same Fetch, keeps the Updater alive until
    // the request ends.
    f->on_response = [this, length](SoupMessage* m) -> std::optional<Error> {
      unsigned status = soup_message_get_status(m);
      if (status < 200 || status > 299) {
        const char* reason = soup_message_get_reason_phrase(m);
        return Error::failed(download_status_error(status, reason && *reason ? reason : soup_status_get_phrase(status)));
      }
      *length = parse_content_length(soup_message_headers_get_one(soup_message_get_response_headers(m), "Content-Length"));
      // Spares a download that announces it is too large; an absent or unreadable length goes on
      // and is bounded while reading.
      if (*length && **length > config_.max_archive_bytes)
        return Error::failed("the update archive is larger than " + std::to_string(config_.max_archive_bytes) + " bytes");
      return std::nullopt;
    };
    Channel events = *channel;
    f->on_chunk = [events, length, started](gsize size) {
      // Started goes out with the first chunk, so an empty body gives Finished without Started or
      // Progress.
      if (!*started) {
        *started = true;
        events.send({{"event", "Started"}, {"data", {{"contentLength", *length ? Json(**length) : Json(nullptr)}}}});
      }
      events.send({{"event", "Progress"}, {"data", {{"chunkLength", size}}}});
    };
    auto self = shared_from_this();
    f->done = [self, events, reply, install, record = std::move(record)](Fetch::Outcome o) mutable {
      auto fail = [&](Error e) {
        if (install) self->installing_ = false;
        reply.reject(std::move(e));
      };
      if (o.transport_error) return fail(Error::failed(*o.transport_error));
      if (o.refused) return fail(*o.refused);
      // Finished means the transfer is complete. Verification comes next, so the call can still be
      // rejected after this event.
      events.send({{"event", "Finished"}});
      auto bytes = std::make_shared<std::string>(std::move(o.body));
      std::string pubkey = self->config_.pubkey;
      std::string signature = record.signature;
      std::string program_dir = record.program_dir;
      // The thread gets copies of these values and shares the archive bytes, so it does not reach
      // into the Updater while the main loop uses it.
      InstallOps ops = self->config_.install;
      // Only verified bytes go on; nothing is written before that.
      run_in_thread(
          [bytes, pubkey, signature, program_dir, ops, install, running = record.current_version,
           offered = record.version]() -> Status {
            // The signature comes first: the comment it returns is what check_release compares,
            // and it means nothing until verified. Either failure returns before install_update
            // runs.
            auto comment = verify_minisign(*bytes, pubkey, signature);
            if (!comment) return comment.error();
            if (Status st = check_release(*comment, running, offered); !st) return st;
            return install ? install_update({*bytes, signature}, program_dir, ops) : shell::ok_status();
          },
          [self, bytes, reply, install](Status st) {
            if (install) self->installing_ = false;
            if (!st) return reply.reject(st.error());
            if (install) return reply.resolve(nullptr);
            reply.resolve(self->runtime_.resources().add(std::make_shared<VerifiedBytes>(VerifiedBytes{std::move(*bytes)})));
          });
    };
    Fetch::start(std::move(f), record.options.timeout_ms.value_or(config_.default_download_timeout_ms));
  }

  // Installs what an earlier download verified. Both ids must still name resources of the right
  // type; the record supplies folder and signature, the other resource the archive.
  void install(const Args& a, Responder reply) {
    auto update_rid = read_rid(a, "updateRid");
    if (!update_rid) return reply.reject(update_rid.error());
    auto bytes_rid = read_rid(a, "bytesRid");
    if (!bytes_rid) return reply.reject(bytes_rid.error());
    auto record = runtime_.resources().get<UpdateRecord>(*update_rid);
    if (!record) return reply.reject(Error::failed("resource id " + std::to_string(*update_rid) + " is invalid"));
    auto bytes = runtime_.resources().get<VerifiedBytes>(*bytes_rid);
    if (!bytes) return reply.reject(Error::failed("resource id " + std::to_string(*bytes_rid) + " is invalid"));
    if (!claim_install()) return reply.reject(Error::failed("an update is already being installed"));
    auto self = shared_from_this();
    run_in_thread([bytes, dir = record->program_dir, signature = record->signature,
                   ops = config_.install] { return install_update({bytes->bytes, signature}, dir, ops); },
                  [self, reply](Status st) {
                    self->installing_ = false;
                    if (!st) return reply.reject(st.error());
                    reply.resolve(nullptr);
                  });
  }

 private:
  // One check on its way through the endpoints. The callback of the pending request holds it, so
  // it lives until the reply is settled.
  struct CheckState {
    Responder reply;
    RequestOptions options;
    std::string target;
    std::string platform_key;
    Version current;
    std::size_t next = 0;
    // The latest refusal or unreadable manifest, reported if no endpoint gives a usable answer.
    // Silent endpoints and bad statuses are only logged and leave it as it is.
    std::optional<Error> last_error;
  };

  // Two installs at once would swap the program folder under each other.
  bool claim_install() {
    if (installing_) return false;
    installing_ = true;
    return true;
  }

  // Starts one request; endpoint_answered calls back here to move on. The index advances before
  // sending, so no endpoint is asked twice: with two endpoints it goes 0, 1, 2, and 2 equals the
  // size and ends the check. A URL or session that cannot be built ends it at once.
  void next_endpoint(const std::shared_ptr<CheckState>& state) {
    if (state->next == config_.endpoints.size())
      return state->reply.reject(state->last_error ? *state->last_error : Error::failed(kNoValidRelease));
    const std::string url = render_endpoint(config_.endpoints[state->next++], state->current, state->target, arch_word());
    auto msg = make_get(url, state->options, "application/json");
    if (!msg) return state->reply.reject(msg.error());
    auto session = make_session(config_, state->options);
    if (!session) return state->reply.reject(session.error());
    auto f = std::make_unique<Fetch>();
    f->session = std::move(*session);
    f->msg = std::move(*msg);
    f->limit = config_.max_manifest_bytes;
    f->too_large = "the release JSON is larger than " + std::to_string(config_.max_manifest_bytes) + " bytes";
    f->on_response = [](SoupMessage* m) -> std::optional<Error> {
      unsigned status = soup_message_get_status(m);
      if (status < 200 || status > 299 || status == 204) return Error::failed("");  // decided in done
      return std::nullopt;
    };
    auto self = shared_from_this();
    f->done = [self, state, url](Fetch::Outcome o) { self->endpoint_answered(state, url, std::move(o)); };
    Fetch::start(std::move(f), state->options.timeout_ms.value_or(config_.default_check_timeout_ms));
  }

  // Settles the reply or moves to the next endpoint. The order of the tests matters: a refused
  // redirect leaves status 0 and would otherwise be logged as a bad status, losing its reason.
  void endpoint_answered(const std::shared_ptr<CheckState>& state, const std::string& url, Fetch::Outcome o) {
    if (o.transport_error) {
      log_line("update endpoint " + url + " did not answer: " + *o.transport_error);
      return next_endpoint(state);
    }
    if (o.insecure_redirect) {
      log_line("update endpoint " + url + ": " + o.refused->message);
      state->last_error = *o.refused;
      return next_endpoint(state);
    }
    if (o.status < 200 || o.status > 299) {
      log_line("update endpoint " + url + " answered with status " + std::to_string(o.status));
      return next_endpoint(state);
    }
    // Must come before the test of refused: on_response stopped the 204 with an empty error, which
    // would otherwise become last_error. Past this line, refused means the manifest was too large.
    if (o.status == 204) return state->reply.resolve(no_update());
    if (o.refused) {
      state->last_error = *o.refused;
      return next_endpoint(state);
    }
    auto parsed = parse_manifest_json(o.body);
    // A body that is not JSON ends the check, while JSON that is no valid manifest lets the next
    // endpoint try.
    if (!parsed) return state->reply.reject(parsed.error());
    Json raw = std::move(*parsed);
    auto manifest = decode_manifest(raw);
    if (!manifest) {
      state->last_error = manifest.error();
      return next_endpoint(state);
    }
    // The first valid manifest decides, even if a later endpoint would offer more. Running 1.4.0,
    // both 1.4.0 and 1.3.9 give no update, and 1.4.1 goes on.
    if (compare_versions(manifest->version, state->current) <= 0) return state->reply.resolve(no_update());
    auto entry = select_platform(*manifest, state->platform_key);
    if (!entry) return state->reply.reject(entry.error());
    auto record = std::make_shared<UpdateRecord>(UpdateRecord{state->current.text(), manifest->version.text(),
                                                              manifest->pub_date, manifest->notes, entry->url,
                                                              entry->signature, raw, config_.program_dir, state->options});
    const std::uint32_t rid = runtime_.resources().add(record);
    state->reply.resolve({{"rid", rid},
                          {"available", true},
                          {"currentVersion", record->current_version},
                          {"version", record->version},
                          {"date", record->date ? Json(*record->date) : Json(nullptr)},
                          {"body", record->notes ? Json(*record->notes) : Json(nullptr)},
                          {"rawJson", raw}});
  }

  UpdaterConfig config_;
  shell::Runtime& runtime_;
  bool installing_ = false;
  bool told_updated_by_ = false;
};

}  // namespace

// The configured key is Base64 around the text of a key, so there are two steps that can fail;
// both errors get the same prefix. No signature is checked here.
Status check_public_key(std::string_view pubkey_base64) {
  auto text = decode_base64(pubkey_base64);
  if (!text) return Error::failed(std::string(kBadPublicKey) + text.error().message);
  if (auto key = parse_public_key(*text); !key) return Error::failed(std::string(kBadPublicKey) + key.error().message);
  return shell::ok_status();
}

// Every endpoint must be https unless the config's flag lifts the rule. An empty list passes,
// since check reports that case when it is asked.
Status validate_config(const UpdaterConfig& config) {
  if (config.dangerous_insecure_transport_protocol) return shell::ok_status();
  for (const std::string& endpoint : config.endpoints) {
    GUri* uri = g_uri_parse(endpoint.c_str(), G_URI_FLAGS_NONE, nullptr);
    bool https = uri && g_uri_get_scheme(uri) && std::string_view(g_uri_get_scheme(uri)) == "https";
    if (uri) g_uri_unref(uri);
    if (!https) return Error::failed(kInsecureEndpoint);
  }
  return shell::ok_status();
}

// Reads digits with an optional leading plus: "+12" gives 12, while "", "+", "-1" and "12 " give
// nothing. Nothing means the length is unknown, not that the download fails.
std::optional<std::uint64_t> parse_content_length(const char* header) {
  if (!header) return std::nullopt;
  std::string_view s(header);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, a digit 5 gives
    // exactly UINT64_MAX and passes; for a digit 6 the bound falls to 1844674407370955160 and the
    // number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The backquotes are part of the message: status 404 gives `Download request failed with status:
// 404 Not Found`.
std::string download_status_error(unsigned status, const std::string& reason) {
  return "`Download request failed with status: " + std::to_string(status) + " " + reason + "`";
}

shell::Plugin updater_plugin(UpdaterConfig config) {
  return {"updater", [config = std::move(config)](shell::Router& router, shell::Runtime& runtime) {
            // A config that breaks the https rule ends the program with status 101 while the
            // plugin is set up, before any command exists.
            if (Status st = validate_config(config); !st) {
              std::fprintf(stderr, "error while running the application: %s\n", st.error().message.c_str());
              std::exit(101);
            }
            // The four handlers share this object, and must: the flag against two installs at once
            // is a member, so separate objects would not see each other's claim.
            auto updater = std::make_shared<Updater>(config, runtime);
            router.add_service_command("updater", "check", [updater](const Args& a, Responder r) { updater->check(a, std::move(r)); });
            router.add_service_command("updater", "download_and_install",
                                       [updater](const Args& a, Responder r) { updater->download(a, std::move(r), true); });
            router.add_service_command("updater", "download",
                                       [updater](const Args& a, Responder r) { updater->download(a, std::move(r), false); });
            router.add_service_command("updater", "install", [updater](const Args& a, Responder r) { updater->install(a, std::move(r)); });
          }};
}

}  // namespace updates
