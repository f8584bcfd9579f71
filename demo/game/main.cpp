// The demo client's game: a small window that says which client it is and what the
// launcher's options put into its folder. It closes with its window.
//
// The launcher starts it in the install folder, which holds "client.txt" (written when
// the demo client is made) and, once the settings were applied, "demo/*.cfg" and
// "fonts/DemoMono.ttf" from the option archives.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Every "demo/*.cfg" the options unpacked, as "name: content" lines in name order.
std::vector<std::string> AppliedSettings() {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::directory_iterator it("demo", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".cfg") lines.push_back(ReadText(it->path()));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

void Draw(const std::string& client, const std::vector<std::string>& settings, bool customFont) {
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(view->Pos);
  ImGui::SetNextWindowSize(view->Size);
  ImGui::Begin("demo", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
  ImGui::Text("Halvorn demo client: %s", client.c_str());
  ImGui::Separator();
  if (settings.empty()) {
    ImGui::TextWrapped("No option archive applied yet.");
  } else {
    ImGui::Text("Applied settings:");
    for (const std::string& line : settings) ImGui::BulletText("%s", line.c_str());
  }
  ImGui::Text("Font: %s", customFont ? "fonts/DemoMono.ttf (from an option archive)" : "built-in");
  ImGui::Spacing();
  ImGui::TextWrapped("Close this window to end the game.");
  ImGui::End();
}

}  // namespace

int main() {
  const std::string client = fs::exists("client.txt") ? ReadText("client.txt") : "unknown";
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  const std::string title = "Halvorn demo client - " + client;
  GLFWwindow* window = glfwCreateWindow(480, 240, title.c_str(), nullptr, nullptr);
  if (!window) {
    glfwTerminate();
    return 1;
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // nothing written into the install folder
  const bool customFont = fs::exists("fonts/DemoMono.ttf");
  if (customFont) ImGui::GetIO().Fonts->AddFontFromFileTTF("fonts/DemoMono.ttf", 16.0f);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  const std::vector<std::string> settings = AppliedSettings();

  while (!glfwWindowShouldClose(window)) {
    glfwWaitEventsTimeout(0.5);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    Draw(client, settings, customFont);
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
  }

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
