/*
 * Builds the shell's built-in command services. Each factory returns a Plugin, a name plus an init
 * function that registers the service's handlers with the Router when it runs. Synchronous
 * handlers return a Result<Json>; the opener's handlers instead take ownership of a Responder and
 * may settle it later from a GLib callback, so they depend on a running main loop. What a handler
 * needs later is captured by value, apart from the Runtime, which the resources handler holds by
 * reference and which must outlive it.
 */
#include "services.h"

#include <filesystem>
#include <fstream>

#include <gio/gio.h>
#include <sys/utsname.h>

#include "js_sources.h"

namespace shell {

namespace {

namespace fs = std::filesystem;

// Ignores its arguments on purpose, so a malformed call gets the same rejection as a correct one.
Result<Json> not_supported(const Args&) { return Error::failed(kNotSupported); }

// Takes the distribution's version from os-release and falls back to the kernel release when the
// file can't be read or has no such key. VERSION_ID="24.04" gives 24.04.
std::string os_version() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start of the line, so a longer key
    // that merely ends in VERSION_ID is passed over. The prefix is 11 characters long, hence the
    // substr below.
    if (line.rfind("VERSION_ID=", 0) == 0) {
      std::string v = line.substr(11);
      // The length check keeps a value of one lone quote from counting as both the opening and the
      // closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  struct utsname u {};
  return uname(&u) == 0 ? u.release : "";
}

std::string arch() {
  struct utsname u {};
  return uname(&u) == 0 ? u.machine : "unknown";
}

// Named base directories of the path service.
Result<std::string> base_directory(const std::string& name, const AppIdentity& id) {
  // GLib owns the strings it returns here; they are copied and must not be freed.
  const std::string data = g_get_user_data_dir(), config = g_get_user_config_dir(),
                    cache = g_get_user_cache_dir();
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "data") return data;
  if (name == "config") return config;
  if (name == "cache") return cache;
  // Both names lead to the same directory. The path is only composed here, not created.
  if (name == "appData" || name == "appLocalData") return data + "/" + id.identifier;
  if (name == "appConfig") return config + "/" + id.identifier;
  if (name == "appCache") return cache + "/" + id.identifier;
  if (name == "appLog") return data + "/" + id.identifier + "/logs";
  // The user may have no such directory configured. GLib then returns null, and control falls
  // through to the error at the end, so even this known name can be reported as unknown.
  if (name == "download")
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return std::string(d);
  if (name == "document")
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) return std::string(d);
  return Error::failed("unknown directory: " + name);
}

// All or nothing: one element that isn't a string rejects the whole list. An empty array is valid
// and gives an empty vector.
Result<std::vector<std::string>> string_list(const Args& a, std::string_view key) {
  const Json* v = a.find(key);
  if (!v || !v->is_array()) return a.invalid(key, "a list of strings");
  std::vector<std::string> out;
  for (const Json& item : *v) {
    if (!item.is_string()) return a.invalid(key, "a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Starts the launch and returns at once; the reply is settled when GIO reports the outcome.
void launch_uri(const std::string& uri, Responder reply) {
  // A C callback receives just one pointer, so the move-captured reply lives on the heap until the
  // callback's unique_ptr takes it back and frees it.
  auto* heap = new Responder(std::move(reply));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Responder> r(static_cast<Responder*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          r->resolve(nullptr);
        } else {
          // The message has to be copied into the Error before g_clear_error frees it.
          r->reject(Error::failed(error ? error->message : "could not open"));
          g_clear_error(&error);
        }
      },
      heap);
}

// The address must go to a default application as given; a chosen application
// ("with") is not offered on this platform.
AsyncHandler open_address(const char* key) {
  // Only the pointer is captured, so key must outlive the handler; the string literals passed
  // below do.
  return [key](const Args& a, Responder reply) {
    auto address = a.string(key);
    if (!address) return reply.reject(address.error());
    // An explicit null counts as no choice, the same as leaving the argument out.
    if (const Json* with = a.find("with"); with && !with->is_null())
      return reply.reject(Error::failed("opening with a chosen application is not supported"));
    launch_uri(*address, std::move(reply));
  };
}

}  // namespace

// Works on the text alone, without touching the disk: ".." removes the preceding name even if that
// name is a symbolic link. "/a/./b/../c/" becomes "/a/c/" and then loses its slash.
std::string path_normalize(const std::string& path) {
  if (path.empty()) return ".";
  std::string out = fs::path(path).lexically_normal().string();
  // The size check keeps the root "/" from being stripped to nothing.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// Does not normalize first, so "." and ".." stay in the result: "/a/./b/../c/" gives "/a/./b/..".
std::string path_dirname(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // A run of slashes before the last name is skipped as a whole. For "a//b" the search stops at
  // index 2, the loop steps back to 1, and the result is "a", not "a/".
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  while (slash > 0 && p[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string path_basename(const std::string& path, const std::string& ext) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Without this, the text after the root's only slash would be returned, which is empty.
  if (p == "/") return p;
  auto slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  // The strict size comparison leaves a name that consists only of the extension intact: ".json"
  // with ext ".json" stays as it is.
  if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.resize(base.size() - ext.size());
  return base;
}

std::string path_extname(const std::string& path) {
  std::string base = path_basename(path);
  auto dot = base.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".bashrc" has none.
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot + 1);
}

// Cuts the encoding and modifier before comparing, so "C.UTF-8" is recognized as "C" and also
// gives an empty tag.
std::string locale_tag(const std::string& posix) {
  std::string tag = posix.substr(0, posix.find_first_of(".@"));
  if (tag.empty() || tag == "C" || tag == "POSIX") return "";
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

Plugin app_plugin(AppIdentity id) {
  return {"app", [id](Router& router, Runtime&) {
            router.add_service_command_sync("app", "version", [id](const Args&) -> Result<Json> { return Json(id.version); });
            router.add_service_command_sync("app", "name", [id](const Args&) -> Result<Json> { return Json(id.name); });
            router.add_service_command_sync("app", "shell_version", [](const Args&) -> Result<Json> { return Json(kShellVersion); });
          }};
}

Plugin os_plugin() {
  return {"os", [](Router& router, Runtime&) {
            // The value is computed once, during init, and copied into the handler. The reference
            // to router is used only while init runs.
            auto fixed = [&router](const char* command, Json value) {
              router.add_service_command_sync("os", command, [value](const Args&) -> Result<Json> { return value; });
            };
            fixed("arch", arch());
            fixed("exe_extension", "");
            fixed("family", "unix");
            fixed("os_type", "linux");
            fixed("platform", "linux");
            fixed("version", os_version());
            // Looked up on each call, unlike the fixed values. GLib's list always ends with "C",
            // so element 0 exists; a locale without a language answers null.
            router.add_service_command_sync("os", "locale", [](const Args&) -> Result<Json> {
              std::string tag = locale_tag(g_get_language_names()[0]);
              return tag.empty() ? Json(nullptr) : Json(tag);
            });
          }};
}

Plugin path_plugin(AppIdentity id) {
  return {"path", [id](Router& router, Runtime&) {
            // Checks the "path" argument once for all the commands below, so f runs only with a
            // valid string.
            auto one = [&router](const char* command, std::function<Json(const std::string&, const Args&)> f) {
              router.add_service_command_sync("path", command, [f](const Args& a) -> Result<Json> {
                auto p = a.string("path");
                if (!p) return p.error();
                return f(*p, a);
              });
            };
            one("normalize", [](const std::string& p, const Args&) { return Json(path_normalize(p)); });
            one("dirname", [](const std::string& p, const Args&) { return Json(path_dirname(p)); });
            one("extname", [](const std::string& p, const Args&) { return Json(path_extname(p)); });
            one("is_absolute", [](const std::string& p, const Args&) { return Json(!p.empty() && p[0] == '/'); });
            one("basename", [](const std::string& p, const Args& a) {
              // An ext that can't be read as a string is not an error here; nothing is stripped
              // then.
              auto ext = a.string("ext");
              return Json(path_basename(p, ext ? *ext : ""));
            });
            router.add_service_command_sync("path", "join", [](const Args& a) -> Result<Json> {
              auto parts = string_list(a, "paths");
              if (!parts) return parts.error();
              // An empty list leaves this empty, and path_normalize turns that into ".".
              fs::path joined;
              for (const std::string& s : *parts) joined /= s;
              return Json(path_normalize(joined.string()));
            });
            router.add_service_command_sync("path", "resolve", [](const Args& a) -> Result<Json> {
              auto parts = string_list(a, "paths");
              if (!parts) return parts.error();
              // Operator /= starts over at an absolute element: "/x" followed by "y" gives "/x/y"
              // whatever the working directory is. An empty list gives the working directory
              // itself.
              fs::path joined = fs::current_path();
              for (const std::string& s : *parts) joined /= s;
              return Json(path_normalize(joined.string()));
            });
            router.add_service_command_sync("path", "resolve_directory", [id](const Args& a) -> Result<Json> {
              auto dir = a.string("directory");
              if (!dir) return dir.error();
              auto base = base_directory(*dir, id);
              if (!base) return base.error();
              auto sub = a.string("path");
              // Joined as text, because fs::path would let a sub-path with a leading slash replace
              // the base. The doubled slash is folded by path_normalize. Without a sub-path the
              // base is returned unchanged.
              return Json(sub && !sub->empty() ? path_normalize(*base + "/" + *sub) : *base);
            });
          }};
}

Plugin resources_plugin() {
  return {"resources", [](Router& router, Runtime& runtime) {
            router.add_service_command_sync("resources", "close", [&runtime](const Args& a) -> Result<Json> {
              const Json* rid = a.find("rid");
              if (!rid || !rid->is_number_unsigned()) return a.invalid("rid", "a resource id");
              // Ids are 32-bit: a larger number names no resource (it must not wrap onto one).
              const std::uint64_t id = rid->get<std::uint64_t>();
              // The range test must come first, since the cast is lossless only after it. The
              // message prints the number as it was sent.
              if (id > UINT32_MAX || !runtime.resources().close(static_cast<std::uint32_t>(id)))
                return Error::failed("resource id " + rid->dump() + " is invalid");
              return Json(nullptr);
            });
          }};
}

Plugin opener_plugin() {
  return {"opener", [](Router& router, Runtime& runtime) {
            router.add_service_command("opener", "open_url", open_address("url"));
            router.add_service_command("opener", "open_path", open_address("path"));
            // Asks the file manager over D-Bus to show the item and, if that fails, opens the
            // parent folder. Each path through here answers the reply once.
            router.add_service_command("opener", "reveal_item_in_dir", [](const Args& a, Responder reply) {
              auto path = a.string("path");
              if (!path) return reply.reject(path.error());
              // g_filename_to_uri converts only absolute paths. The empty test has to precede the
              // index.
              if (path->empty() || (*path)[0] != '/') return reply.reject(Error::failed("the path must be absolute"));
              // With an error_code, exists() does not throw; a failed lookup counts as no such
              // file.
              std::error_code ec;
              if (!fs::exists(*path, ec)) return reply.reject(Error::failed("no such file: " + *path));
              // The file manager's own "show item" first; the folder itself otherwise.
              gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
              gchar* dir_uri = g_filename_to_uri(path_dirname(*path).c_str(), nullptr, nullptr);
              struct Job {
                Responder reply;
                std::string folder;
              };
              // From here on the reply belongs to the job, and the handler's own parameter must
              // not be used again.
              auto* job = new Job{std::move(reply), dir_uri ? dir_uri : ""};
              g_free(dir_uri);
              GVariantBuilder items;
              g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
              // The builder copies the string, so uri can be freed before the message is built.
              g_variant_builder_add(&items, "s", uri ? uri : "");
              g_free(uri);
              GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
              if (!bus) {
                // The reply is moved out before the job is deleted; launch_uri keeps it alive from
                // then on.
                launch_uri(job->folder, std::move(job->reply));
                delete job;
                return;
              }
              g_dbus_connection_call(
                  bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                  [](GObject* source, GAsyncResult* result, gpointer data) {
                    // Frees the job on both branches, also after its reply has been moved out.
                    std::unique_ptr<Job> j(static_cast<Job*>(data));
                    GError* error = nullptr;
                    GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                    if (v) {
                      g_variant_unref(v);
                      j->reply.resolve(nullptr);
                    } else {
                      // The D-Bus error, a timeout after 5000 ms included, is dropped: the caller
                      // sees only how opening the folder went.
                      g_clear_error(&error);
                      launch_uri(j->folder, std::move(j->reply));
                    }
                  },
                  job);
              // Releases just this function's reference; the pending call keeps the connection
              // alive.
              g_object_unref(bus);
            });
            runtime.add_user_script(kLinkInterceptionJs);
          }};
}

Plugin unsupported_plugin(std::string service, std::vector<std::string> commands) {
  // The closure owns copies of both arguments, since init runs after this function has returned.
  return {service, [service, commands](Router& router, Runtime&) {
            for (const std::string& c : commands) router.add_service_command_sync(service, c, not_supported);
          }};
}

}  // namespace shell
