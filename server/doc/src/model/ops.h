// Operations of the document object model.
//
// The classes themselves (name, base, doc text, class attributes and the
// order of creation) are made in model_classes.cpp.  For each class it calls
// the function of the same name below, which adds the class's
// operations (constructor, special methods, accessors, ...) to the namespace
// in the order the class defines them and ends with the class's property
// table over the accessors it just defined (vk::ClassBuilder::accessor).
//
// One source file per group of classes:
//   document.cpp    VelkornDocument
//   fields.cpp      VelkornStatefield, VelkornAddfield
//   fulltext.cpp    VelkornFulltext
//   conditions.cpp  VelkornConditionObject, VelkornConditionSet
//   workflow.cpp    VelkornWorkflow, VelkornTask, VelkornParameter,
//                   VelkornGetField, VelkornNotification
//   companions.cpp  VelkornEmail, VelkornAttachment, VelkornAnnotation,
//                   VelkornStream, VelkornRect, VelkornHistory
//   links.cpp       VelkornSvnField, VelkornSAPField
//   records.cpp     VelkornDLM, VelkornCommentary, VelkornUser, VelkornGroup,
//                   VelkornBarcode, VelkornArchive, VelkornADEntry,
//                   VelkornDocClass, VelkornPredictionResult,
//                   VelkornGridConfig, VelkornColumnConfig
#pragma once

#include "../doc.h"

namespace vkdoc {
namespace ops {

// record classes, in the order of creation
void VelkornEmail(vk::ClassBuilder& b);
void VelkornAnnotation(vk::ClassBuilder& b);
void VelkornAttachment(vk::ClassBuilder& b);
void VelkornFulltext(vk::ClassBuilder& b);
void VelkornStream(vk::ClassBuilder& b);
void VelkornRect(vk::ClassBuilder& b);
void VelkornHistory(vk::ClassBuilder& b);
void VelkornSvnField(vk::ClassBuilder& b);
void VelkornSAPField(vk::ClassBuilder& b);
void VelkornDLM(vk::ClassBuilder& b);
void VelkornCommentary(vk::ClassBuilder& b);
void VelkornUser(vk::ClassBuilder& b);
void VelkornGroup(vk::ClassBuilder& b);

// document, field, workflow and condition classes, in the order of creation
// (VelkornDocument and VelkornWorkflow derive from base_object())
void VelkornDocument(vk::ClassBuilder& b);
void VelkornStatefield(vk::ClassBuilder& b);
void VelkornAddfield(vk::ClassBuilder& b);
void VelkornBarcode(vk::ClassBuilder& b);
void VelkornArchive(vk::ClassBuilder& b);
void VelkornWorkflow(vk::ClassBuilder& b);
void VelkornTask(vk::ClassBuilder& b);
void VelkornParameter(vk::ClassBuilder& b);
void VelkornGetField(vk::ClassBuilder& b);
void VelkornNotification(vk::ClassBuilder& b);
void VelkornConditionObject(vk::ClassBuilder& b);
void VelkornConditionSet(vk::ClassBuilder& b);
void VelkornADEntry(vk::ClassBuilder& b);
void VelkornDocClass(vk::ClassBuilder& b);
void VelkornPredictionResult(vk::ClassBuilder& b);
void VelkornGridConfig(vk::ClassBuilder& b);
void VelkornColumnConfig(vk::ClassBuilder& b);

}  // namespace ops
}  // namespace vkdoc
