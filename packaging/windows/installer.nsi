; The per-user Windows installer. scripts/package-windows.sh compiles it with makensis and these
; defines, all taken from the build's configuration:
;   PRODUCT_NAME  display name, also the install folder, the shortcut and the launch-at-login value
;   IDENTIFIER    the application identifier, the name of the uninstall key
;   VERSION       semantic version; VERSION_QUAD the same as four numbers for the file's version data
;   PUBLISHER     optional
;   EXE_NAME      the program's file name
;   INSTALL_LIST, UNINSTALL_LIST  generated include files: one File, one Delete line per built file
;   ICON          the installer's icon
;   OUT_FILE      where the installer is written
;   SIGN_SCRIPT   optional: scripts/sign-windows.sh, which signs the uninstaller before it is packed
;                 and the installer once it is written
;
; Command line, as the application's updater and a user may give it:
;   /S        silent: no window at all
;   /P        passive: only the progress page, no question, closes by itself
;   /R        start the program once the installation succeeded
;   /UPDATE   install over the installed copy in its folder; the user's data and shortcuts stay as
;             they are
;   /ARGS ... everything after it, exactly as written, goes to the program that /R starts
;   /D=DIR    (NSIS's own, last) another install folder

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "FileFunc.nsh"
!include "LogicLib.nsh"

!macro REQUIRE NAME
  !ifndef ${NAME}
    !error "makensis -D${NAME}=... is missing"
  !endif
!macroend
!insertmacro REQUIRE PRODUCT_NAME
!insertmacro REQUIRE IDENTIFIER
!insertmacro REQUIRE VERSION
!insertmacro REQUIRE VERSION_QUAD
!insertmacro REQUIRE EXE_NAME
!insertmacro REQUIRE INSTALL_LIST
!insertmacro REQUIRE UNINSTALL_LIST
!insertmacro REQUIRE ICON
!insertmacro REQUIRE OUT_FILE

!ifdef SIGN_SCRIPT
  ; A command that fails fails the build: an unsigned file must not slip into a signed release.
  !uninstfinalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
  !finalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALLER "uninstall.exe"
; How long a running copy may take to end before the installer gives up on replacing it. The
; updater's own process ends right after starting the installer, so this is only reached when
; the user has another copy open.
!define RUNNING_COPY_WAIT_MS 30000

Name "${PRODUCT_NAME}"
OutFile "${OUT_FILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
; An update goes where the installed copy is, wherever the user put it.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT_NAME} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT_NAME} Setup"
; makensis warns without it; the licence is in the Debian package's copyright file.
VIAddVersionKey "LegalCopyright" ""
!ifdef PUBLISHER
  VIAddVersionKey "CompanyName" "${PUBLISHER}"
!endif

Var Passive
Var StartAfter
Var Update
Var ProgramArgs

Page directory SkipUnlessInteractive
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Splits the command line at the first " /ARGS" that stands as a word: the options before it are
; read with GetOptions, the rest is handed over unchanged, quotes and all.
Function .onInit
  ${GetParameters} $0
  StrCpy $ProgramArgs ""
  StrCpy $1 0
  StrLen $2 $0
  ${Do}
    ${If} $1 > $2
      ${Break}
    ${EndIf}
    StrCpy $3 $0 5 $1
    ${If} $3 == "/ARGS"
      ${If} $1 == 0
        StrCpy $5 " "
      ${Else}
        IntOp $4 $1 - 1
        StrCpy $5 $0 1 $4
      ${EndIf}
      IntOp $4 $1 + 5
      StrCpy $6 $0 1 $4
      ${If} $5 == " "
        ${If} $6 == " "
        ${OrIf} $6 == ""
          IntOp $4 $1 + 6
          StrCpy $ProgramArgs $0 "" $4
          StrCpy $0 $0 $1
          ${Break}
        ${EndIf}
      ${EndIf}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}

  StrCpy $Passive 0
  StrCpy $StartAfter 0
  StrCpy $Update 0
  ClearErrors
  ${GetOptions} $0 "/P" $1
  ${IfNot} ${Errors}
    StrCpy $Passive 1
    SetAutoClose true
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/R" $1
  ${IfNot} ${Errors}
    StrCpy $StartAfter 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/UPDATE" $1
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  ; An update without an installed copy is a first install, shortcuts included.
  ${If} $Update == 1
    ClearErrors
    ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} ${Errors}
    ${OrIf} $1 == ""
      StrCpy $Update 0
    ${EndIf}
  ${EndIf}
FunctionEnd

Function SkipUnlessInteractive
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

; Waits until the program in $INSTDIR can be replaced: Windows refuses to open a running
; program's file for writing, so the open succeeds once every copy has ended. $0 is "ok" or
; "running".
!macro WAIT_FOR_RUNNING_COPY UN
  Function ${UN}WaitForRunningCopy
    StrCpy $0 "ok"
    ${IfNot} ${FileExists} "$INSTDIR\${EXE_NAME}"
      Return
    ${EndIf}
    StrCpy $1 0
    ${Do}
      ClearErrors
      FileOpen $2 "$INSTDIR\${EXE_NAME}" a
      ${IfNot} ${Errors}
        FileClose $2
        Return
      ${EndIf}
      ${If} $1 >= ${RUNNING_COPY_WAIT_MS}
        ; A passive install asks nothing: it fails, and the program goes on as it was.
        ${If} $Passive == 1
          StrCpy $0 "running"
          Return
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT_NAME} is still running. Quit it from its tray menu, then choose Retry." /SD IDCANCEL IDRETRY retry
        StrCpy $0 "running"
        Return
        retry:
        StrCpy $1 0
      ${EndIf}
      Sleep 100
      IntOp $1 $1 + 100
    ${Loop}
  FunctionEnd
!macroend
!insertmacro WAIT_FOR_RUNNING_COPY ""
!insertmacro WAIT_FOR_RUNNING_COPY "un."

Section "Install"
  Call WaitForRunningCopy
  ${If} $0 != "ok"
    Abort "${PRODUCT_NAME} is still running in $INSTDIR."
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  !include "${INSTALL_LIST}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; An update leaves the shortcut as the user has it (moved, renamed or removed).
  ${If} $Update == 0
    CreateShortCut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  !ifdef PUBLISHER
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  !endif
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $1
SectionEnd

Function .onInstSuccess
  ${If} $StartAfter == 1
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\${EXE_NAME}" $ProgramArgs'
  ${EndIf}
FunctionEnd

; Removes the program, its shortcut, its launch at login and its registration. The user's data
; (%APPDATA%\<identifier>) stays: a later install finds the session and settings again.
Section "Uninstall"
  Call un.WaitForRunningCopy
  ${If} $0 != "ok"
    Abort "${PRODUCT_NAME} is still running in $INSTDIR."
  ${EndIf}

  !include "${UNINSTALL_LIST}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT_NAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
