// Opening the viewer's URL in the desktop's browser (`lumra serve --open`).
#pragma once

#include <string>
#include <vector>

namespace lumra::serve {

// Launchers tried in order by `launch_browser`, each given the URL last: under
// the Windows Subsystem for Linux (detected once per process) PowerShell's
// Start-Process first, which reads the URL from LUMRA_OPEN_URL; then xdg-open,
// gio open, gnome-open, kde-open --.
std::vector<std::vector<std::string>> default_browser_launchers();
// Tries the launchers in order and waits for the first that starts; throws
// base::Error when none starts ("cannot start {cmd}: <os text>" of the last) or
// when it exits with a failure ("{cmd} exited with status {n}"; a later launcher
// is not tried). Each runs with standard input, output and error on /dev/null
// and LUMRA_OPEN_URL set to the URL in its environment.
void launch_browser(const std::string& url, const std::vector<std::vector<std::string>>& launchers);
// `launch_browser` with the default launchers on a detached thread; a failure is
// logged (WARN "could not open a browser; visit {url}").
void launch_browser_detached(const std::string& url);

}  // namespace lumra::serve
