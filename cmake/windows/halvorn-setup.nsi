; The player's installer: a per-user install of the launcher folder, without administrator
; rights, into %LOCALAPPDATA%\Programs\Halvorn, where the launcher can update itself.
; makensis -DLAUNCHER_DIR=<launcher folder> -DVERSION=<a.b.c.d> -DOUTFILE=<exe>
;          [-DSETTINGS=<settings.bin>] [-DICON=<icon.ico>] halvorn-setup.nsi
; Without SETTINGS the installer says that it installs a demo build.

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define PRODUCT "Halvorn Launcher"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Halvorn"
; The launcher's single-instance mutex (system/single_instance.h).
!define LAUNCHER_MUTEX "Local\HalvornLauncherSingleInstance"
; OpenMutex access: SYNCHRONIZE, enough to see that it exists.
!define SYNCHRONIZE 0x00100000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Halvorn"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "The Halvorn developers"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING

!ifdef SETTINGS
  !define MUI_WELCOMEPAGE_TEXT "This installs ${PRODUCT} ${VERSION} for your Windows account only; no administrator rights are needed.$\r$\n$\r$\nInstalling over an existing launcher keeps your settings (config.json) and your game clients."
!else
  !define MUI_WELCOMEPAGE_TEXT "This installs ${PRODUCT} ${VERSION} for your Windows account only; no administrator rights are needed.$\r$\n$\r$\nThis is a demo build: it brings no deployment settings (settings.bin), so the launcher it installs knows no patch server. Ask your server's team for their installer."
!endif
!define MUI_FINISHPAGE_RUN "$INSTDIR\halvorn.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_UNCONFIRMPAGE_TEXT_TOP "The launcher's programs, its files and its shortcuts are removed. Your game clients, their records (file_hash_cache) and your settings (config.json) are kept in the launcher's folder."

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Waits until no launcher holds the session's mutex: the player closes it and retries, or
; cancels. A silent run cannot ask and gives up at once (exit code 2).
!macro WAIT_FOR_LAUNCHER_TO_CLOSE un
Function ${un}WaitForLauncherToClose
  ${Do}
    System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${LAUNCHER_MUTEX}") p .r0'
    ${If} $0 P= 0
      Return
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running. Close it, then click Retry." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Quit
    retry:
  ${Loop}
FunctionEnd
!macroend
!insertmacro WAIT_FOR_LAUNCHER_TO_CLOSE ""
!insertmacro WAIT_FOR_LAUNCHER_TO_CLOSE "un."

Function .onInit
  SetShellVarContext current
  Call WaitForLauncherToClose
FunctionEnd

Function un.onInit
  SetShellVarContext current
  Call un.WaitForLauncherToClose
FunctionEnd

Section "${PRODUCT}" SecLauncher
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; The launcher folder as the build lays it out. config.json, the clients and their
  ; records are not part of it, so an install over an existing one leaves them alone.
  File "${LAUNCHER_DIR}/halvorn.exe"
  File "${LAUNCHER_DIR}/halvorn-cli.exe"
  File "${LAUNCHER_DIR}/halvorn-publish.exe"
  File /r "${LAUNCHER_DIR}/helper"
  File /r "${LAUNCHER_DIR}/languages"
  File /r "${LAUNCHER_DIR}/assets"
  File /r "${LAUNCHER_DIR}/fonts"
  File /r "${LAUNCHER_DIR}/licenses"
!ifdef SETTINGS
  File "/oname=settings.bin" "${SETTINGS}"
!else
  DetailPrint "Demo build: no settings.bin installed"
!endif
  ; A helper an earlier self-update moved aside.
  Delete "$INSTDIR\helper\swapkin.exe.old"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\halvorn.exe" "" "$INSTDIR\halvorn.exe" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\halvorn.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Desktop shortcut" SecDesktop
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\halvorn.exe" "" "$INSTDIR\halvorn.exe" 0
SectionEnd

Section "Uninstall"
  ; Only what the installer and the launcher itself put there: the clients (by default in
  ; folders beside the programs), file_hash_cache and config.json stay.
  Delete "$INSTDIR\halvorn.exe"
  Delete "$INSTDIR\halvorn-cli.exe"
  Delete "$INSTDIR\halvorn-publish.exe"
  Delete "$INSTDIR\settings.bin"
  Delete "$INSTDIR\launcher.log"
  Delete "$INSTDIR\swapkin.log"
  Delete "$INSTDIR\launcher_update.zip"
  RMDir /r "$INSTDIR\helper"
  RMDir /r "$INSTDIR\languages"
  RMDir /r "$INSTDIR\assets"
  RMDir /r "$INSTDIR\fonts"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Removed only when nothing of the player's is left in it.
  RMDir "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\*.*"
    DetailPrint "Kept in $INSTDIR: your game clients and config.json"
  ${EndIf}
SectionEnd

LangString DESC_Launcher ${LANG_ENGLISH} "The launcher, its helper, languages and pictures, and the Start menu entry."
LangString DESC_Desktop ${LANG_ENGLISH} "A shortcut to the launcher on the desktop."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecLauncher} $(DESC_Launcher)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} $(DESC_Desktop)
!insertmacro MUI_FUNCTION_DESCRIPTION_END
