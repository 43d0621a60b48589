; The Windows installer of pellorand, made by scripts/package-windows.sh with makensis, which
; defines VERSION (1.0.0), EXE (the built pellorand.exe), ICON (its .ico), MARKER
; (packaging/pellorand.installed) and OUTFILE.
;
; A per-user installation without administrator rights into %LOCALAPPDATA%\Programs\pellorand:
; a Start-menu entry, a desktop one when asked, and an uninstaller in the user's Apps list. The
; person's data (%LOCALAPPDATA%\pellorand: logs, request history) is never the installer's: an
; update leaves it alone, and the uninstaller removes it only when asked.
;
; Silent mode (/S) for both. Installer: /DESKTOP adds the desktop entry, /D=FOLDER (last) chooses
; another folder. Uninstaller: /REMOVEDATA removes the data folder too.
; A 64-bit installer for a 64-bit program: it runs where the program runs, on x86-64 Windows
; (and under a Wine without 32-bit support).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "FileFunc.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\pellorand"
; The event through which a running pellorand of this user's session is asked to stop
; (core/install): it exists as long as one runs.
!define STOP_EVENT "Local\pellorand-stop"
; How long a running pellorand is waited for once asked to stop, in quarter seconds: it finishes
; the requests in flight and writes out its logs and history first.
!define STOP_WAIT_TICKS 120
!define EVENT_MODIFY_STATE 0x0002
!define SYNCHRONIZE 0x00100000

Name "pellorand"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\pellorand"
; An update goes where the person put the program before.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "pellorand ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\pellorand.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
; Chosen by the system's language; English elsewhere.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString DesktopEntry ${LANG_ENGLISH} "Desktop shortcut"
LangString DesktopEntry ${LANG_SIMPCHINESE} "桌面快捷方式"
LangString RemoveData ${LANG_ENGLISH} "Remove my data (logs and request history)"
LangString RemoveData ${LANG_SIMPCHINESE} "删除我的数据（日志与请求记录）"
LangString AskingToStop ${LANG_ENGLISH} "Asking the running pellorand to stop..."
LangString AskingToStop ${LANG_SIMPCHINESE} "正在请求运行中的 pellorand 退出……"
LangString StillRunning ${LANG_ENGLISH} "pellorand is still running. Close it, then press Retry."
LangString StillRunning ${LANG_SIMPCHINESE} "pellorand 仍在运行。请先关闭它，然后点击“重试”。"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "pellorand"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "pellorand ${VERSION} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "pellorand"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (C) the pellorand developers"

; Asks every pellorand of this session to stop and waits until none runs, before files are
; replaced or removed. One that does not stop in time: the person may close it and retry; a
; silent run gives up (exit code 2) rather than replace the files of a running program.
!macro StopRunning un
Function ${un}StopRunning
  System::Call 'kernel32::OpenEventW(i ${EVENT_MODIFY_STATE}, i 0, w "${STOP_EVENT}") p.r0'
  ${If} $0 P= 0
    Return
  ${EndIf}
  DetailPrint "$(AskingToStop)"
  System::Call 'kernel32::SetEvent(p r0)'
  System::Call 'kernel32::CloseHandle(p r0)'
  StrCpy $1 0
  ${Do}
    Sleep 250
    System::Call 'kernel32::OpenEventW(i ${SYNCHRONIZE}, i 0, w "${STOP_EVENT}") p.r0'
    ${If} $0 P= 0
      Return
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
    IntOp $1 $1 + 1
    ${If} $1 >= ${STOP_WAIT_TICKS}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY retry
      SetErrorLevel 2
      Abort "$(StillRunning)"
      retry:
      StrCpy $1 0
    ${EndIf}
  ${Loop}
FunctionEnd
!macroend
!insertmacro StopRunning ""
!insertmacro StopRunning "un."

Section "pellorand" SecProgram
  SectionIn RO
  SetShellVarContext current
  Call StopRunning
  SetOutPath "$INSTDIR"
  File "/oname=pellorand.exe" "${EXE}"
  File "/oname=pellorand.installed" "${MARKER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\pellorand.lnk" "$INSTDIR\pellorand.exe" "" "$INSTDIR\pellorand.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "pellorand"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "pellorand"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\pellorand.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "$(DesktopEntry)" SecDesktop
  SetShellVarContext current
  CreateShortCut "$DESKTOP\pellorand.lnk" "$INSTDIR\pellorand.exe" "" "$INSTDIR\pellorand.exe" 0
SectionEnd

; An update without the desktop entry removes the one an earlier installation made.
Section "-DesktopEntryGone"
  SetShellVarContext current
  ${IfNot} ${SectionIsSelected} ${SecDesktop}
    Delete "$DESKTOP\pellorand.lnk"
  ${EndIf}
SectionEnd

Function .onInit
  SetShellVarContext current
  ; An update keeps the desktop entry the person has.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/DESKTOP" $1
  ${IfNot} ${Errors}
  ${OrIf} ${FileExists} "$DESKTOP\pellorand.lnk"
    !insertmacro SelectSection ${SecDesktop}
  ${EndIf}
FunctionEnd

Section "un.pellorand" UnSecProgram
  SectionIn RO
  SetShellVarContext current
  Call un.StopRunning
  ; The program's own files only: the folder may hold what the person put there.
  Delete "$INSTDIR\pellorand.exe"
  Delete "$INSTDIR\pellorand.installed"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\pellorand.lnk"
  Delete "$DESKTOP\pellorand.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Started with the session when the person asked for it: not once the program is gone.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "pellorand"
SectionEnd

Section /o "un.$(RemoveData)" UnSecData
  RMDir /r "$LOCALAPPDATA\pellorand"
SectionEnd

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecData}
  ${EndIf}
FunctionEnd
