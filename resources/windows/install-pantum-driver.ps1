#Requires -Version 5.1
# Installs the Pantum CM230 series print driver. Reads one JSON request on standard input and
# answers one JSON result on standard output. A driver package that Windows already holds in its
# driver store is installed from there; otherwise the pinned package is downloaded, checked
# against its pinned SHA-256 digest and the Authenticode signature of its catalogs, and only
# then added to the driver store. Nothing downloaded is ever run. Every failure of this
# operation answers "os_error".
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

$MaxRequestCharacters = 32768
$MaxPackageBytes = 512MB
$Operation = 'InstallPantumCM230Driver'
# The names this installer may leave installed, in order of preference.
$DriverNames = @('Pantum CM230ADN Series', 'Pantum CM230DN Series', 'Pantum CM230ADW Series')
# The release pins the package: an https address of a zip archive and its SHA-256 digest. Without
# a pinned package only the driver store is used.
$PackageUrl = ''
$PackageSha256 = ''
# Publishers whose signature a package's catalogs may carry (Windows Hardware Compatibility
# signing, which print driver packages go through).
$PackageSigners = @('Microsoft Windows Hardware Compatibility Publisher')
# The failure codes of the three phases.
$DownloadFailed = 'os_error'
$IntegrityFailed = 'os_error'
$InstallFailed = 'os_error'

# The one answer of this run: compact JSON, every non-ASCII character as a \u escape.
function Write-Result([bool]$Success, [string]$Code, $Payload) {
  $result = [ordered]@{ success = $Success; result_code = $Code; payload = $Payload }
  $json = ConvertTo-Json -InputObject $result -Compress -Depth 5
  $json = [regex]::Replace($json, '[^\x00-\x7F]', { param($m) '\u{0:x4}' -f [int][char]$m.Value })
  [Console]::Out.Write($json)
  [Console]::Out.Flush()
  exit 0
}
function Fail([string]$Code) { Write-Result $false $Code @{} }

# The request as a case-sensitive dictionary, or nothing when it is not one JSON object.
function Read-Request {
  $text = [Console]::In.ReadToEnd()
  if ($text.Length -gt $MaxRequestCharacters) { return $null }
  Add-Type -AssemblyName System.Web.Extensions
  $serializer = New-Object System.Web.Script.Serialization.JavaScriptSerializer
  $serializer.MaxJsonLength = $MaxRequestCharacters
  $serializer.RecursionLimit = 4
  try { $value = $serializer.DeserializeObject($text) } catch { return $null }
  if ($value -isnot [System.Collections.Generic.Dictionary[string, object]]) { return $null }
  return , $value
}

# The request holds exactly the required keys plus any of the optional ones, all of them text.
function Test-RequestKeys($Request, [string[]]$Required, [string[]]$Optional) {
  foreach ($key in $Required) { if (-not $Request.ContainsKey($key)) { return $false } }
  foreach ($key in $Request.Keys) {
    if (($Required -cnotcontains $key) -and ($Optional -cnotcontains $key)) { return $false }
    if ($Request[$key] -isnot [string]) { return $false }
  }
  return $true
}


# The first allowlisted driver Windows has installed, or nothing.
function Find-InstalledDriver {
  $installed = @(Get-PrinterDriver | ForEach-Object { "$($_.Name)" })
  foreach ($name in $DriverNames) { if ($installed -ccontains $name) { return $name } }
  return $null
}

# Installs the first allowlisted driver that the driver store can supply.
function Add-DriverFromStore {
  foreach ($name in $DriverNames) {
    try { Add-PrinterDriver -Name $name } catch { continue }
    if ($null -ne (Find-InstalledDriver)) { return $true }
  }
  return $false
}

# A working directory that only the system and administrators can enter.
function New-PrivateDirectory {
  $path = Join-Path ([Environment]::GetFolderPath('Windows')) ('Temp\Quorvan-' + [guid]::NewGuid().ToString('N'))
  $acl = New-Object System.Security.AccessControl.DirectorySecurity
  $acl.SetAccessRuleProtection($true, $false)
  $inherit = [System.Security.AccessControl.InheritanceFlags]'ContainerInherit, ObjectInherit'
  foreach ($sid in @('S-1-5-18', 'S-1-5-32-544')) {
    $acl.AddAccessRule([System.Security.AccessControl.FileSystemAccessRule]::new(
        [System.Security.Principal.SecurityIdentifier]::new($sid), 'FullControl', $inherit, 'None', 'Allow'))
  }
  $null = [System.IO.Directory]::CreateDirectory($path, $acl)
  return $path
}

function Install-PinnedPackage {
  if ($PackageUrl -eq '' -or $PackageSha256 -notmatch '\A[0-9A-Fa-f]{64}\z' -or
      -not $PackageUrl.StartsWith('https://', [System.StringComparison]::Ordinal)) {
    Fail $DownloadFailed
  }
  $work = New-PrivateDirectory
  try {
    $archive = Join-Path $work 'package.zip'
    try {
      [Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12
      Invoke-WebRequest -Uri $PackageUrl -OutFile $archive -UseBasicParsing -TimeoutSec 600 -MaximumRedirection 5
      if ((Get-Item -LiteralPath $archive).Length -gt $MaxPackageBytes) { throw 'package too large' }
    } catch {
      Fail $DownloadFailed
    }
    if ((Get-FileHash -LiteralPath $archive -Algorithm SHA256).Hash -ne $PackageSha256.ToUpperInvariant()) {
      Fail $IntegrityFailed
    }
    $expanded = Join-Path $work 'package'
    try { Expand-Archive -LiteralPath $archive -DestinationPath $expanded } catch { Fail $IntegrityFailed }
    # Every catalog must carry a valid signature of an expected publisher; a package without a
    # catalog or without an INF file is refused.
    $catalogs = @(Get-ChildItem -LiteralPath $expanded -Recurse -File -Filter '*.cat')
    $infs = @(Get-ChildItem -LiteralPath $expanded -Recurse -File -Filter '*.inf')
    if ($catalogs.Count -eq 0 -or $infs.Count -eq 0) { Fail $IntegrityFailed }
    foreach ($catalog in $catalogs) {
      $signature = Get-AuthenticodeSignature -LiteralPath $catalog.FullName
      if ("$($signature.Status)" -ne 'Valid' -or $null -eq $signature.SignerCertificate -or
          $PackageSigners -cnotcontains $signature.SignerCertificate.GetNameInfo('SimpleName', $false)) {
        Fail $IntegrityFailed
      }
    }
    # pnputil from the system directory adds the packages to the driver store; Windows checks
    # each package against its catalog again.
    $pnputil = Join-Path ([Environment]::SystemDirectory) 'pnputil.exe'
    foreach ($inf in $infs) {
      try { $null = & $pnputil '/add-driver' $inf.FullName } catch { Fail $InstallFailed }
      # 3010: added, a restart completes it.
      if ($LASTEXITCODE -ne 0 -and $LASTEXITCODE -ne 3010) { Fail $InstallFailed }
    }
    if (-not (Add-DriverFromStore)) { Fail $InstallFailed }
  } finally {
    Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
  }
}

try {
  $request = Read-Request
  if ($null -eq $request -or -not (Test-RequestKeys $request @('operation') @()) -or
      $request['operation'] -cne $Operation) {
    Fail 'invalid_request'
  }
  if ($null -eq (Find-InstalledDriver) -and -not (Add-DriverFromStore)) { Install-PinnedPackage }
  if ($null -eq (Find-InstalledDriver)) { Fail $InstallFailed }
  Write-Result $true 'ok' @{}
} catch {
  Fail 'os_error'
}
