; Yolvara's Windows installer: a per-user install that needs no administrator
; rights. Built by the Windows cross build (yolvara/app/windows/installer.cmake):
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0 -DEXE=<yolvara.exe> -DPAGE=<ui folder>
;            -DLICENSES=<licences folder> -DICON=<icon.ico> -DOUTFILE=<setup.exe> installer.nsi
; Every text the user reads is Turkish.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef VERSION | EXE | PAGE | LICENSES | ICON | OUTFILE
  !error "VERSION, EXE, PAGE, LICENSES, ICON and OUTFILE must be defined (-D...)"
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Yolvara"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; Apple's device service; the application reaches phones only through it.
!define DEVICE_SERVICE_KEY "SYSTEM\CurrentControlSet\Services\Apple Mobile Device Service"
; The same store page as the application's (yolvara/api/api.hpp).
!define APPLE_DEVICES_STORE_LINK "ms-windows-store://pdp/?productid=9NP83LWLPZ9K"

Name "${PRODUCT}"
; The file is named Yolvara-Setup-<version>.exe on purpose; the name that
; makensis warns about only makes Windows treat it as an installer, and the
; manifest's asInvoker (RequestExecutionLevel user) keeps it unelevated.
!pragma warning disable 9000
OutFile "${OUTFILE}"
; An earlier install is upgraded where it is.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
; A file that cannot be written stops the install (retry or cancel), never
; skipped into a half-installed program.
AllowSkipFiles off

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1055 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1055 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=1055 "FileDescription" "${PRODUCT} Kurulumu"
VIAddVersionKey /LANG=1055 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1055 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1055 "LegalCopyright" "Copyright (c) 2026 Yolvara developers"

Var FinishText

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING

!define MUI_WELCOMEPAGE_TEXT "Bu sihirbaz ${PRODUCT} ${VERSION} sürümünü bilgisayarınıza kuracak. Kurulum yönetici izni istemez; program yalnızca sizin kullanıcı hesabınız için kurulur.$\r$\n$\r$\nDaha önce kurulmuş bir ${PRODUCT} varsa aynı klasörde güncellenir; ayarlarınız ve verileriniz korunur.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE FinishPagePre
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!define MUI_FINISHPAGE_TITLE "${PRODUCT} kurulumu tamamlandı"
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_LINK "Apple Devices'ı Microsoft Store'da aç"
!define MUI_FINISHPAGE_LINK_LOCATION "${APPLE_DEVICES_STORE_LINK}"
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} bu klasörden kaldırılacak. Ayarlarınız ve verileriniz (%APPDATA%\${PRODUCT}) silinmez."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Turkish"

; Succeeds when the file is absent or can be opened for writing; a running
; Yolvara (the application or a worker) holds its executable open.
!macro _WritableOrMissing _a _b _t _f
  !insertmacro _LOGICLIB_TEMP
  StrCpy $_LOGICLIB_TEMP 1
  ${If} ${FileExists} `${_b}`
    ClearErrors
    FileOpen $_LOGICLIB_TEMP `${_b}` a
    ${If} ${Errors}
      StrCpy $_LOGICLIB_TEMP 0
    ${Else}
      FileClose $_LOGICLIB_TEMP
      StrCpy $_LOGICLIB_TEMP 1
    ${EndIf}
  ${EndIf}
  StrCmp $_LOGICLIB_TEMP 1 `${_t}` `${_f}`
!macroend
!define WritableOrMissing `"" WritableOrMissing`

; Waits while the executable in $INSTDIR is in use, asking the user to close
; Yolvara; stops the install or uninstall (named by WHAT, "kurulum" or
; "kaldırma") before any file changes when the user cancels, and at once when
; silent (exit status 2). The buttons are the system's own, so the text names
; none of them.
!macro WAIT_FOR_CLOSED_PROGRAM WHAT
  ${DoUntil} ${WritableOrMissing} "$INSTDIR\yolvara.exe"
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} şu anda çalışıyor, bu yüzden dosyaları değiştirilemiyor:$\r$\n$INSTDIR\yolvara.exe$\r$\n$\r$\n${PRODUCT}'yı kapatıp yeniden deneyin ya da ${WHAT} işlemini iptal edin." \
      /SD IDCANCEL IDRETRY retry_when_closed
    DetailPrint "${PRODUCT} çalıştığı için ${WHAT} durduruldu; hiçbir dosya değiştirilmedi."
    Abort "${PRODUCT} çalışıyor; ${WHAT} durduruldu."
    retry_when_closed:
  ${Loop}
!macroend

Section "Yolvara" SecMain
  SetShellVarContext current
  !insertmacro WAIT_FOR_CLOSED_PROGRAM "kurulum"

  SetOutPath "$INSTDIR"
  ; An upgrade replaces the page and the licences whole, so no file of the
  ; old version stays behind; only folders of an earlier Yolvara are cleared.
  ${If} ${FileExists} "$INSTDIR\yolvara.exe"
    RMDir /r "$INSTDIR\ui"
    RMDir /r "$INSTDIR\licenses"
  ${EndIf}

  File "${EXE}"
  SetOutPath "$INSTDIR\ui"
  File /r "${PAGE}\*.*"
  SetOutPath "$INSTDIR\licenses"
  File /r "${LICENSES}\*.*"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\yolvara.exe" "" "$INSTDIR\yolvara.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\yolvara.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function FinishPagePre
  StrCpy $FinishText "${PRODUCT} bilgisayarınıza kuruldu. Başlat menüsünden açabilirsiniz.$\r$\n$\r$\nKurulumu kapatmak için Bitir'e basın."
  ClearErrors
  ReadRegStr $0 HKLM "${DEVICE_SERVICE_KEY}" "ImagePath"
  ${If} ${Errors}
    StrCpy $FinishText "${PRODUCT} bilgisayarınıza kuruldu.$\r$\n$\r$\nBu bilgisayarda Apple'ın aygıt hizmeti bulunamadı. ${PRODUCT}'nın iPhone'lara ulaşabilmesi için Apple Devices uygulaması gerekir: aşağıdaki bağlantı uygulamanın Microsoft Store sayfasını açar. Apple Devices'ı kurduktan sonra iPhone'unuzu bağlayıp ${PRODUCT}'yı açın."
  ${EndIf}
FunctionEnd

Function FinishPageShow
  ; The store link is offered only while the device service is missing.
  ClearErrors
  ReadRegStr $0 HKLM "${DEVICE_SERVICE_KEY}" "ImagePath"
  ${IfNot} ${Errors}
    ShowWindow $mui.FinishPage.Link ${SW_HIDE}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro WAIT_FOR_CLOSED_PROGRAM "kaldırma"

  ; Only what the installer put here; the user's data folder
  ; (%APPDATA%\Yolvara) and anything else in this folder stay.
  Delete "$INSTDIR\yolvara.exe"
  RMDir /r "$INSTDIR\ui"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
