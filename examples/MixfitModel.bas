Attribute VB_Name = "MixfitModel"
' mixfit's model path for Excel VBA: the declarations of MIXFITM.dll, the
' types mixfit_model and mixfit_report of mixfit.h, and a macro that fits a
' histogram on a worksheet in double precision and writes the result back.
'
' Import this file into a workbook's VBA project (File > Import File), put
' the MIXFITM.dll that matches Office's bitness (32-bit: windows\i686,
' 64-bit: windows\x86_64) at the path below, or change the path.
'
' The types are laid out exactly as the C structs: every Double of both sits
' at a multiple of 8 bytes from the start (the reserved members see to it),
' so 32-bit VBA, which aligns members to 4 bytes, and 64-bit VBA, which
' aligns them to 8, place each member where the DLL reads it. Use the types
' of the .bas file that came with the DLL: mixfit_model_init writes a whole
' mixfit_model of the DLL's size.
Option Explicit

' How mixfit_fit fits (mixfit_model, 240 bytes).
Public Type MixfitModel
    size As Long                    ' the bytes of the model the caller knows: mixfit_model_init sets it
    precision As Long               ' 0 single (the classic arithmetic), 1 double
    bins As Long                    ' 0 density at the bin centres, 1 integrated over each bin
    mean_steps As Long              ' 0 steps in parts of the mean, 1 in units of the sigma
    tolerance As Double             ' 0 the classic ending; above 0 stop on a relative change below it
    errors As Long                  ' 1 standard errors and covariance, 0 none
    whole_start As Long             ' 0 the means alone, 1 sigmas, means, areas and background, 2 without the background
    fixed(0 To 29) As Long          ' nonzero: parameter i held at its dat word (sigma k at k, mean k at n + k, area k at 2 n + k)
    sigma_group(0 To 9) As Long     ' above 0: the components with the same number share one sigma
    background As Long              ' 0 none, 1 constant b0, 2 linear b0 + b1 (x - centre)
    fixed_background(0 To 1) As Long ' nonzero: b0, b1 held at dat words 2, 3
    reserved As Long
    outside As Long                 ' 0 nothing known beyond the bins; 1 (integrated bins) underflow and overflow known
    reserved3 As Long
    underflow As Double             ' counts below the first bin, when outside is 1
    overflow As Double              ' counts above the last bin, when outside is 1
    goal As Double                  ' above 0: stop once the estimated distance to the minimum is below it; 0 no such stop
End Type

' What mixfit_fit reports (mixfit_report, 8528 bytes). Indices of the
' covariance: entry (i, l) at i * 32 + l, i and l as in fixed.
Public Type MixfitReport
    method As Long                  ' the method in force
    stop_code As Long               ' why the iteration stopped (stop in C; Stop is a VBA statement)
    accepted As Long                ' accepted steps
    tries As Long                   ' damped attempts in all
    start_measure As Single         ' measure of the start
    final_measure As Single         ' measure of the result
    lambda As Single                ' damping term when the fit ended
    dof As Long                     ' degrees of freedom
    chi2 As Double                  ' chi-square of the counts under the result
    loglik As Double                ' Poisson log-likelihood of the counts under the result
    se_sigma(0 To 9) As Double      ' standard error of each sigma
    se_mean(0 To 9) As Double       ' of each mean
    se_area(0 To 9) As Double       ' of each area
    measure As Double               ' measure of the result, in the fit's precision
    nfree As Long                   ' parameters the fit determines
    reserved As Long
    covariance(0 To 1023) As Double ' covariance of the parameter vector, 32 by 32
    se_background(0 To 1) As Double ' standard errors of b0 and b1
    held As Long                    ' bit i set: parameter i was held (bit 31 makes it negative)
    reserved2 As Long
    edm As Double                   ' estimated distance to the minimum, in units of the measure
End Type

' Standard call on 32-bit Office, the one convention on 64-bit; PtrSafe for
' VBA 7 (Office 2010 on, either bitness), the plain form for older Office.
#If VBA7 Then
Private Declare PtrSafe Function mixfit_fit Lib "C:\mixfit\MIXFITM.dll" (ctl As Long, dat As Double, _
    model As MixfitModel, report As MixfitReport) As Long
Private Declare PtrSafe Sub mixfit_model_init Lib "C:\mixfit\MIXFITM.dll" (model As MixfitModel)
Private Declare PtrSafe Function mixfit_status_text Lib "C:\mixfit\MIXFITM.dll" (ByVal status As Long) As LongPtr
Private Declare PtrSafe Function lstrlenA Lib "kernel32" (ByVal pointer As LongPtr) As Long
Private Declare PtrSafe Sub CopyMemory Lib "kernel32" Alias "RtlMoveMemory" (destination As Any, _
    ByVal source As LongPtr, ByVal length As LongPtr)
#Else
Private Declare Function mixfit_fit Lib "C:\mixfit\MIXFITM.dll" (ctl As Long, dat As Double, _
    model As MixfitModel, report As MixfitReport) As Long
Private Declare Sub mixfit_model_init Lib "C:\mixfit\MIXFITM.dll" (model As MixfitModel)
Private Declare Function mixfit_status_text Lib "C:\mixfit\MIXFITM.dll" (ByVal status As Long) As Long
Private Declare Function lstrlenA Lib "kernel32" (ByVal pointer As Long) As Long
Private Declare Sub CopyMemory Lib "kernel32" Alias "RtlMoveMemory" (destination As Any, _
    ByVal source As Long, ByVal length As Long)
#End If

' The English sentence of a status code: the DLL returns a C string, copied
' here into a VBA String.
Public Function MixfitStatusText(ByVal status As Long) As String
#If VBA7 Then
    Dim pointer As LongPtr
#Else
    Dim pointer As Long
#End If
    Dim length As Long
    Dim bytes() As Byte
    pointer = mixfit_status_text(status)
    length = lstrlenA(pointer)
    If length = 0 Then Exit Function
    ReDim bytes(0 To length - 1)
    CopyMemory bytes(0), pointer, length
    MixfitStatusText = StrConv(bytes, vbUnicode)
End Function

' Fits the counts in counts (one cell a bin, at most 100, the first bin
' centred at x0, each dx wide) from the starting means in means (at most 10
' cells), with integrated bins and the extended Poisson likelihood in double
' precision. Writes one row a component from the top left cell of target:
' sigma, its standard error, mean, its error, area (counts), its error; then
' the status text below them. Returns the status.
Public Function FitHistogram(counts As Range, ByVal x0 As Double, ByVal dx As Double, _
                             means As Range, target As Range) As Long
    Dim ctl(0 To 3) As Long
    Dim dat(0 To 139) As Double
    Dim model As MixfitModel
    Dim report As MixfitReport
    Dim n As Long, nbins As Long, j As Long, k As Long, status As Long

    n = means.Cells.Count
    nbins = counts.Cells.Count
    ctl(0) = n              ' ncomp
    ctl(1) = nbins          ' nbins
    ctl(2) = 4              ' method: likelihood, areas as counts
    ctl(3) = 1000           ' maxiter
    dat(0) = x0             ' abscissa of bin 0
    dat(1) = dx             ' bin width
    For k = 0 To n - 1
        dat(10 + n + k) = means.Cells(k + 1).Value   ' starting means follow the n sigma words
    Next k
    For j = 0 To nbins - 1
        dat(40 + j) = counts.Cells(j + 1).Value
    Next j

    mixfit_model_init model
    If model.size <> LenB(model) Then
        Err.Raise vbObjectError + 1, "FitHistogram", "MIXFITM.dll's mixfit_model is " & model.size & _
            " bytes, this module's " & LenB(model) & ": use the .bas file that came with the DLL"
    End If
    model.precision = 1     ' double
    model.bins = 1          ' each bin's probability between its edges
    model.mean_steps = 1    ' means move in units of their sigma
    ' To hold sigma 0 at 0.8: model.fixed(0) = 1 and dat(10) = 0.8.

    status = mixfit_fit(ctl(0), dat(0), model, report)

    For k = 0 To n - 1
        target.Cells(k + 1, 1).Value = dat(10 + k)
        target.Cells(k + 1, 2).Value = report.se_sigma(k)
        target.Cells(k + 1, 3).Value = dat(10 + n + k)
        target.Cells(k + 1, 4).Value = report.se_mean(k)
        target.Cells(k + 1, 5).Value = dat(10 + 2 * n + k)
        target.Cells(k + 1, 6).Value = report.se_area(k)
    Next k
    target.Cells(n + 1, 1).Value = MixfitStatusText(status)
    FitHistogram = status
End Function

' The worked example: counts in A2:A31 of the active sheet, x0 in D2, dx in
' D3, the starting means in D4:E4; the result from G2 on, under the headings
' it writes in G1:L1.
Public Sub FitActiveSheet()
    Dim sheet As Worksheet
    Set sheet = ActiveSheet
    sheet.Range("G1:L1").Value = Array("sigma", "se", "mean", "se", "area", "se")
    FitHistogram sheet.Range("A2:A31"), sheet.Range("D2").Value, sheet.Range("D3").Value, _
                 sheet.Range("D4:E4"), sheet.Range("G2")
End Sub
