# The real data sets of bench/real_data.py: raw measurements shipped with R
# and two of Debian's R packages, each written one value a line, and the
# number of components an unbinned EM fit chooses by BIC (mclust, univariate
# model "V": a sigma per component, 1 to 6 components).
#
#   Rscript bench/real_data.R FOLDER
#
# Writes FOLDER/NAME.txt for each set and FOLDER/mclust.tsv (name, values,
# smallest, largest, chosen N).
suppressPackageStartupMessages({
  library(MASS)
  library(mclust)
})
folder <- commandArgs(trailingOnly = TRUE)[1]
data(acidity, package = "mclust")
data(banknote, package = "mclust")
data(GvHD, package = "mclust")
sets <- list(
  faithful_eruptions = faithful$eruptions,    # Old Faithful, minutes (R's datasets)
  faithful_waiting = faithful$waiting,        # minutes between eruptions, whole minutes
  galaxies = MASS::galaxies,                  # velocities of 82 galaxies, km/s
  geyser_duration = MASS::geyser$duration,    # Old Faithful again, some durations recorded as 2, 3 or 4
  geyser_waiting = MASS::geyser$waiting,      # whole minutes
  acidity = acidity,                          # log acidity index of 155 lakes
  banknote_diagonal = banknote$Diagonal,      # Swiss bank notes, mm to 0.1
  iris_petal_length = iris$Petal.Length,      # cm to 0.1
  quakes_depth = quakes$depth,                # Fiji earthquakes, km, whole units
  gvhd_cd3 = GvHD.control$CD3                 # flow cytometry, channel numbers
)
rows <- character(0)
for (name in names(sets)) {
  x <- as.numeric(sets[[name]])
  writeLines(format(x, digits = 15, trim = TRUE, scientific = FALSE), file.path(folder, paste0(name, ".txt")))
  bic <- mclustBIC(x, G = 1:6, modelNames = "V", verbose = FALSE)
  chosen <- as.integer(which.max(bic[, "V"]))  # mclust's BIC: larger is better
  rows <- c(rows, sprintf("%s\t%d\t%.15g\t%.15g\t%d", name, length(x), min(x), max(x), chosen))
}
writeLines(c("name\tvalues\tsmallest\tlargest\tmclust", rows), file.path(folder, "mclust.tsv"))
