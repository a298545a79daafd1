// The attribute names that the debugger and its target connections set and
// read on entities, grouped by the entity type that carries them. Each
// constant's text is its own spelling, so names of different groups never
// clash inside one entity. Each group is also an X-macro list, for code that
// needs to walk the vocabulary.
#pragma once

// Attributes of the debugger.
#define TCS_ATTRIBUTES_DEBUGGER(X)                     \
    X(DBG_DebuggerMajorVersion)                        \
    X(DBG_DebuggerMinorVersion)                        \
    X(DBG_DebuggerMicroVersion)                        \
    X(DBG_DebuggerVersion)                             \
    X(DBG_DebuggerExplicitDownload)                    \
    X(DBG_SupportsRunControlGroups)                    \
    X(DBG_SupportsBufferedPrintData)                   \
    X(DBG_SupportsMemoryOperationErrorMessage)         \
    X(DBG_SupportsAmbiguousDataHWBP)                   \
    X(DBG_Supports4To8ByteSignExtension)               \
    X(DBG_SupportsNoChildBpsAfterFork)                 \
    X(DBG_SupportsGenericTraceConfig)                  \
    X(DBG_SupportsCoreLookup)                          \
    X(DBG_SupportsRMPInfo)                             \
    X(DBG_SupportsROMCopyDownload)                     \
    X(DBG_AsyncStatusSupport)                          \
    X(DBG_MappingChangedWhileHaltingIsHalted)          \
    X(DBG_Supports64BitHostIOReturn)                   \
    X(DBG_SupportsConnectProgress)                     \
    X(DBG_IDEInstallPath)                              \
    X(DBG_SupportsStatNoAccess)                        \
    X(DBG_TaskStatusEnumSupersedesServerSpecificValue) \
    X(DBG_CpuTypeUpdateFix)                            \
    X(DBG_SupportCpuRequiredAddressSizes)              \
    X(DBG_TestFarmDebuggerId)                          \
    X(DBG_TestFarmDebuggerInfo)                        \
    X(DBG_SupportsStatPowerOff)                        \
    X(DBG_SupportNativeSyncRc)                         \
    X(DBG_SupportWindowsAsyncStatus)                   \
    X(DBG_SupportRegsChangedAsync)                     \
    X(DBG_TestFarmServerId)                            \
    X(DBG_TestFarmServerInfo)

// Attributes of a target connection.
#define TCS_ATTRIBUTES_REMOTE(X)                  \
    X(RMT_ServerVersion)                          \
    X(RMT_SupportsNewHaltMsg)                     \
    X(RMT_Visible)                                \
    X(RMT_VisibleName)                            \
    X(RMT_MultiProc)                              \
    X(RMT_SupportsProcInfo)                       \
    X(RMT_SupportsIO)                             \
    X(RMT_SupportsROMDebug)                       \
    X(RMT_SupportsAddressMapping)                 \
    X(RMT_SlowReadRegs)                           \
    X(RMT_SuportsStepOffBpOnGo)                   \
    X(RMT_SupportsDifferentExecs)                 \
    X(RMT_SupportsStepOffBpOnStep)                \
    X(RMT_SupportsStepOffHWBPOnGo)                \
    X(RMT_SupportsStepOffHWBPOnStep)              \
    X(RMT_SupportsBpPagedOut)                     \
    X(RMT_SupportsNoRemoveBpOnMemRead)            \
    X(RMT_SupportsSpecialMem)                     \
    X(RMT_SupportsPreload)                        \
    X(RMT_SupportsProfiling)                      \
    X(RMT_SupportsProfileEnableAfterLoad)         \
    X(RMT_PollServer)                             \
    X(RMT_OsType)                                 \
    X(RMT_OsMinorType)                            \
    X(RMT_TaskGroupBitfield)                      \
    X(RMT_SupportsSystemFreeze)                   \
    X(RMT_TargetWindowPrompt)                     \
    X(RMT_TargetName)                             \
    X(RMT_SupportsReadMemWithoutProcess)          \
    X(RMT_SupportsReadRegWithoutProcess)          \
    X(RMT_SupportsHWReset)                        \
    X(RMT_SupportsHWResetAndRun)                  \
    X(RMT_SupportsHWResetAndHalt)                 \
    X(RMT_SupportsHWResetAndHold)                 \
    X(RMT_SupportsROMToRAMCopyNotification)       \
    X(RMT_IsAlreadyRunning)                       \
    X(RMT_AccessingInvalidMemoryIsUnsafe)         \
    X(RMT_SupportsMSizeDontCare)                  \
    X(RMT_SupportsSignals)                        \
    X(RMT_SupportsProcessList)                    \
    X(RMT_SupportsThreadRegs)                     \
    X(RMT_SupportsActorTaskBp)                    \
    X(RMT_SupportsCountBp)                        \
    X(RMT_SupportsTempBp)                         \
    X(RMT_SupportsActorDebug)                     \
    X(RMT_SupportsDirectProfile)                  \
    X(RMT_SupportsInterruptableDownload)          \
    X(RMT_SupportsPassiveMode)                    \
    X(RMT_SupportsTracepoints)                    \
    X(RMT_DoesUnattachedHaltAndResume)            \
    X(RMT_SupportsReadWriteBlockAccessSizes)      \
    X(RMT_Does64BitAccessSize)                    \
    X(RMT_SupportsFormatRegister)                 \
    X(RMT_SupportsConsoleIo)                      \
    X(RMT_SupportsDynamicDownload)                \
    X(RMT_SupportsSwbpInRom)                      \
    X(RMT_SupportsCycleAccurateProfile)           \
    X(RMT_DoesNotClearHBpsOnLoadUserProgram)      \
    X(RMT_SupportsHWBP)                           \
    X(RMT_SupportsAdvancedHWBPInfo)               \
    X(RMT_SupportsCountHWBP)                      \
    X(RMT_SupportsCompareHWBP)                    \
    X(RMT_SupportsMaskedHWBP)                     \
    X(RMT_SupportsCompareMaskHWBP)                \
    X(RMT_SupportsRangeHWBP)                      \
    X(RMT_SupportsAnyTaskHWBP)                    \
    X(RMT_AnyTaskHWBPAppliesToAdrSpace)           \
    X(RMT_HWBPIsForSupervisor)                    \
    X(RMT_SupportsCvltReadHWBP)                   \
    X(RMT_SupportsCvltExecHWBP)                   \
    X(RMT_SupportsAnyTaskSWBP)                    \
    X(RMT_OnlyAnyCoreSWBPFromUser)                \
    X(RMT_SupportsPhysicalAddressForSWBP)         \
    X(RMT_AdvancedHWBPSizemask)                   \
    X(RMT_CanSetBpWhileRunning)                   \
    X(RMT_IsSimulator)                            \
    X(RMT_BoardPid)                               \
    X(RMT_SupportsTraceHelper)                    \
    X(RMT_AdrspaceIdIsGroupId)                    \
    X(RMT_NoHaltOnAttach)                         \
    X(RMT_UsesTaskStatusEnum)                     \
    X(RMT_ZeroBasedCoreIds)                       \
    X(RMT_SupportsTraceRegions)                   \
    X(RMT_OneViewThreadDebuggingMode)             \
    X(RMT_UsesRunModeHostIO)                      \
    X(RMT_ZombiesExitAndVanish)                   \
    X(RMT_ConnectedToTargetAgent)                 \
    X(RMT_Sets64BitModuleAddress)                 \
    X(RMT_SetsTcsIdForStatNewProcess)             \
    X(RMT_SetsTcsIdInTaskInfo)                    \
    X(RMT_SupportsUint64Memops)                   \
    X(RMT_SupportsNoChildBpsAfterFork)            \
    X(RMT_SupportsGroupBpOnAllGroup)              \
    X(RMT_NoGroupBpSupport)                       \
    X(RMT_SupportsMspaceDataRawMemoryPhysical)    \
    X(RMT_SupportsRunModeSysCall)                 \
    X(RMT_SupportsChronovault)                    \
    X(RMT_AsyncStatusSupport)                     \
    X(RMT_SysHalt)                                \
    X(RMT_SupportsSyncDebugHalt)                  \
    X(RMT_DefaultEnablesSyncDebugHalt)            \
    X(RMT_SupportsSyncDebugHaltToggle)            \
    X(RMT_OsservThrowsAwayHaltWhenAlreadyStopped) \
    X(RMT_ReportsCountBpLeftoverOnRemove)         \
    X(RMT_MtIrcIsEnabled)                         \
    X(RMT_SupportsDebugChildrenCommand)           \
    X(RMT_SupportsStackThresholdBp)               \
    X(RMT_SupportsSyncrcGroupInfo)                \
    X(RMT_SupportsMemoryMapCommand)               \
    X(RMT_IsSystemDump)                           \
    X(RMT_GlobalTimestampFrequency)               \
    X(RMT_HasUnifiedLog)                          \
    X(RMT_UnifiedLogSizeLimit)                    \
    X(RMT_ULFeederPort)                           \
    X(RMT_PauseTriggerForGroup)                   \
    X(RMT_ExtraColumns)                           \
    X(RMT_DefaultBlockReadSize)                   \
    X(RMT_NotifiesClearRunModeInfo)               \
    X(RMT_SystemDumpReaderPort)                   \
    X(RMT_PrepareTargetExtraRAMMsg)               \
    X(RMT_PrepareTargetExtraROMMsg)               \
    X(RMT_PrepareTargetForV800)                   \
    X(RMT_NoRemoteCommands)                       \
    X(RMT_SupportsHistoryOnCoreFile)              \
    X(RMT_SystemDumpDirectory)                    \
    X(RMT_IsEmbeddedLinux)                        \
    X(RMT_DTraceVersionInfo)                      \
    X(RMT_ULDemuxVersionInfo)                     \
    X(RMT_HistoryDemuxerName)                     \
    X(RMT_HistoryDemuxerServiceName)              \
    X(RMT_UnreliableTimestampFrequency)           \
    X(RMT_TALVERINEEnhancedCoreDump)              \
    X(RMT_SupportSpeculativeMemoryAccess)         \
    X(RMT_PossibleHomogeneousCoreGroups)          \
    X(RMT_SupportsSnapshotCaps)                   \
    X(RMT_IsReplay)                               \
    X(RMT_IsInstantReplay)                        \
    X(RMT_RequiresThreadRead)                     \
    X(RMT_SupportsAlternateTimeline)              \
    X(RMT_TerminatesEntireProcess)                \
    X(RMT_CPUVisibleNameOverridesDefault)         \
    X(RMT_UncoreTraceConfig)                      \
    X(RMT_DSnapExtraFiles)

// Attributes of a CPU.
#define TCS_ATTRIBUTES_CPU(X)                   \
    X(CPU_Visible)                              \
    X(CPU_VisibleName)                          \
    X(CPU_CpuTypeBitfield)                      \
    X(CPU_MajorType)                            \
    X(CPU_MinorType)                            \
    X(CPU_CoprocType)                           \
    X(CPU_CpuCoreList)                          \
    X(CPU_BigEndian)                            \
    X(CPU_CodeCrossEndian)                      \
    X(CPU_SupportsTrace)                        \
    X(CPU_CanReadMemWhileRunning)               \
    X(CPU_CanAccessHwbpsWhileRunning)           \
    X(CPU_CanAccessSwbpsWhileRunning)           \
    X(CPU_CannotBeReset)                        \
    X(CPU_TraceArch)                            \
    X(CPU_TraceAutoEnable)                      \
    X(CPU_TraceUnavailableStr)                  \
    X(CPU_DoesCacheVisualization)               \
    X(CPU_DoesPipelineAnnotation)               \
    X(CPU_DoesICacheAnnotation)                 \
    X(CPU_DoesDCacheAnnotation)                 \
    X(CPU_Uses64BitAddresses)                   \
    X(CPU_DoesNotClearHBpsOnReset)              \
    X(CPU_UsingNewColdfireFpuLayout)            \
    X(CPU_DynamicNumberOfAdrSpaces)             \
    X(CPU_DoesMultithreadDebug)                 \
    X(CPU_SetsThreadSpecificBreakpoints)        \
    X(CPU_SetsThreadBpsInAdrSpaceText)          \
    X(CPU_DoesBackgroundAppLoad)                \
    X(CPU_DoesBackgroundAppUnload)              \
    X(CPU_MaySupportGipcTarget)                 \
    X(CPU_DoesBackgroundAppLoadUpdates)         \
    X(CPU_WaitsForAppResumeAfterBackgroundLoad) \
    X(CPU_LoadsUsingLoadRemoteModule)           \
    X(CPU_SupportsRelocatableAddressSpaces64)   \
    X(CPU_ExecuteHWBPHitsAreInexact)            \
    X(CPU_TargetNameForRegDefs)                 \
    X(CPU_InfoFile)                             \
    X(CPU_HasAmbiguousDataHWBP)                 \
    X(CPU_HostTRELKPort)                        \
    X(CPU_RegisterDefinitionPredefines)         \
    X(CPU_CpuCount)                             \
    X(CPU_SyncRCGroupsInclude)                  \
    X(CPU_SyncRCGroupsExclude)                  \
    X(CPU_PauseTriggerForGroup)                 \
    X(CPU_PrmStatus)                            \
    X(CPU_PrmStatusDetail)                      \
    X(CPU_HardbrkForTraceTrigger)               \
    X(CPU_SupportsRestartAdrspace)              \
    X(CPU_TotalFeeOverhead)                     \
    X(CPU_OuterFeeOverhead)                     \
    X(CPU_DecoderFeeAdjust)                     \
    X(CPU_CanReadPhysMemWhileRunning)           \
    X(CPU_SupportedAddressSize)                 \
    X(CPU_HookHSSTLinkDownCount)                \
    X(CPU_DsnapNoTraceserv)                     \
    X(CPU_TranslationTableRoot)                 \
    X(CPU_BindPriority)                         \
    X(CPU_SupportsRelocatableAddressSpaces)

// Attributes of applications (the part shared with their loaders).
#define TCS_ATTRIBUTES_APPLICATION_SHARED(X) \
    X(TCSAPP_Visible)                        \
    X(TCSAPP_VisibleName)                    \
    X(TCSAPP_Filename)                       \
    X(TCSAPP_CanUnload)                      \
    X(TCSAPP_LoadCookie)                     \
    X(TCSAPP_LoadProgress)                   \
    X(TCSAPP_UnloadProgress)

// Attributes of an application.
#define TCS_ATTRIBUTES_APPLICATION(X) \
    X(APP_CanResurrect)               \
    X(APP_BootImage)                  \
    X(APP_LoadedFromTargetNamespace)

// Attributes of an address space.
#define TCS_ATTRIBUTES_ADDRESS_SPACE(X)  \
    X(ADR_Visible)                       \
    X(ADR_VisibleName)                   \
    X(ADR_ExecutableFilename)            \
    X(ADR_ExplicitDownload)              \
    X(ADR_IdInApp)                       \
    X(ADR_CanResurrect)                  \
    X(ADR_CoreDump)                      \
    X(ADR_TextBaseAddress64)             \
    X(ADR_DataBaseAddress64)             \
    X(ADR_SupportsSympatheticRunControl) \
    X(ADR_SupportsChronovault)           \
    X(ADR_InChronovault)                 \
    X(ADR_RunModePartnerInfo)            \
    X(ADR_IsKernel)                      \
    X(ADR_TargetEntityId)                \
    X(ADR_CannotBeModified)              \
    X(ADR_SyncRCGroupsInclude)           \
    X(ADR_SyncRCGroupsExclude)           \
    X(ADR_PauseTriggerForGroup)          \
    X(ADR_ExecChecksum)                  \
    X(ADR_OSAAddress)                    \
    X(ADR_OSASize)                       \
    X(ADR_ULGlobalsAddress)              \
    X(ADR_SnapshotExcluded)              \
    X(ADR_IsIoDomain)                    \
    X(ADR_IsVmDomain)                    \
    X(ADR_IsSingleThreaded)              \
    X(ADR_TextBaseAddress)               \
    X(ADR_DataBaseAddress)

// Attributes of a thread.
#define TCS_ATTRIBUTES_THREAD(X)      \
    X(THR_Visible)                    \
    X(THR_VisibleName)                \
    X(THR_Name)                       \
    X(THR_UnKillable)                 \
    X(THR_HardwareThread)             \
    X(THR_AlwaysDisplay)              \
    X(THR_Status)                     \
    X(THR_MinorStatus)                \
    X(THR_CanAttach)                  \
    X(THR_RunGroup)                   \
    X(THR_AutoAttach)                 \
    X(THR_AutoDismissOnExit)          \
    X(THR_Initialized)                \
    X(THR_KernelRelocatable)          \
    X(THR_HasSwBpsInhibited)          \
    X(THR_IdInApp)                    \
    X(THR_Priority)                   \
    X(THR_Entry)                      \
    X(THR_StackUsed)                  \
    X(THR_StackSize)                  \
    X(THR_Flags)                      \
    X(THR_CpuUsage)                   \
    X(THR_TargetEntityId)             \
    X(THR_StatusStr)                  \
    X(THR_CannotBeModified)           \
    X(THR_SyncRCGroupsInclude)        \
    X(THR_SyncRCGroupsExclude)        \
    X(THR_PauseTriggerForGroup)       \
    X(THR_NoSystemDumpData)           \
    X(THR_ExcludeFromSyncRCByDefault) \
    X(THR_TargetTaskID)               \
    X(THR_OSA)                        \
    X(THR_OSAStatus)                  \
    X(THR_OSAHWThr)                   \
    X(THR_OSAExecCore)                \
    X(THR_FrozenCausedBy)

// Attributes of a group.
#define TCS_ATTRIBUTES_GROUP(X) \
    X(GRP_Visible)              \
    X(GRP_VisibleName)          \
    X(GRP_RunControl)           \
    X(GRP_IndividualRunControl) \
    X(GRP_StepsIndividual)

// Each use turns a listed identifier into an inline constexpr char array whose text is the
// identifier itself, through the # stringizing operator. X(GRP_Visible), for example, becomes a
// definition of GRP_Visible holding "GRP_Visible", 11 characters plus the terminating NUL. Because
// the variables are inline, every translation unit that includes this header shares one
// definition, and the header needs no matching source file. The macro supplies its own semicolon,
// so the list expansions below have no separators.
#define TCS_ATTRIBUTE_NAME_CONSTANT(name) inline constexpr char name[] = #name;
// Each group list expands here into one constant per entry, and the helper macro is removed right
// after so it does not leak to includers. Every name in every group becomes a namespace-scope
// identifier, so a spelling repeated in any two lists would be a redefinition error; the group
// prefixes keep names such as RMT_AsyncStatusSupport and DBG_AsyncStatusSupport apart. To add an
// attribute, add an X(...) line to its group and it gets a constant here. Each list's last entry
// has no trailing backslash, so an entry added after it must give the old last line one.
TCS_ATTRIBUTES_DEBUGGER(TCS_ATTRIBUTE_NAME_CONSTANT)
TCS_ATTRIBUTES_REMOTE(TCS_ATTRIBUTE_NAME_CONSTANT)
TCS_ATTRIBUTES_CPU(TCS_ATTRIBUTE_NAME_CONSTANT)
TCS_ATTRIBUTES_APPLICATION_SHARED(TCS_ATTRIBUTE_NAME_CONSTANT)
TCS_ATTRIBUTES_APPLICATION(TCS_ATTRIBUTE_NAME_CONSTANT)
TCS_ATTRIBUTES_ADDRESS_SPACE(TCS_ATTRIBUTE_NAME_CONSTANT)
TCS_ATTRIBUTES_THREAD(TCS_ATTRIBUTE_NAME_CONSTANT)
TCS_ATTRIBUTES_GROUP(TCS_ATTRIBUTE_NAME_CONSTANT)
#undef TCS_ATTRIBUTE_NAME_CONSTANT

// The value names of CPU_PrmStatus.
inline constexpr const char* const CPU_PrmStatusValueNames[] = {"UNKNOWN", "PENDING",      "READY",
                                                                "STOPPED", "NOTSUPPORTED", "ERROR"};
